#pragma once
// The plumbing under the Secret Service keychain: the one connection of the
// process and one asynchronous call on it under a deadline.
//
// libsecret's convenience calls unlock a locked collection by prompting, and
// where no prompt can be shown they wait forever. So every call here runs
// asynchronously under a deadline that cancels whatever is still pending.
//
// One connection (SecretService) serves the process. It lives on a private
// main context that no thread owns between calls; a call takes the process's
// keychain lock, makes that context its thread's default and runs it until
// its operations end. Worker threads and the window's keychain thread both
// call in; the default main loop is never touched.
#ifndef SECRET_API_SUBJECT_TO_CHANGE
#define SECRET_API_SUBJECT_TO_CHANGE 1
#endif
#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace tandrel::backend::linux_::secret_service {

// The one connection and its context, for the life of the process (never
// destroyed: a thread may still be inside a call when the process ends).
struct Connection {
    std::mutex lock;
    GMainContext* context = g_main_context_new();
    SecretService* service = nullptr;
    std::string owner;  // the service's unique bus name when it was opened

    void drop() {
        g_clear_object(&service);
        owner.clear();
    }
};

Connection& connection();

// The unique bus name that answers for `service` now; empty when none does.
std::string name_owner(SecretService* service);

// Where an asynchronous operation leaves its result. Shared with the callback,
// so that an operation abandoned at the deadline may still end later.
struct Slot {
    GAsyncResult* result = nullptr;
    ~Slot() { g_clear_object(&result); }
};
using SlotRef = std::shared_ptr<Slot>;

// One keychain operation's stay on the shared context: the context made the
// thread default, a cancellable, and a timer that cancels when the deadline
// passes and, should the cancelled operation still not end, gives it up a
// little later.
class Call {
public:
    Call(GMainContext* context, std::chrono::milliseconds deadline);
    ~Call();

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancel_; }
    bool expired() const { return expired_; }

    // A new deadline from now, for a wait of another kind (a prompt).
    void rearm(std::chrono::milliseconds deadline) {
        if (!expired_) arm(deadline);
    }

    // Callback and user data for an asynchronous operation whose result
    // `wait` then collects.
    GAsyncReadyCallback callback() const { return &Call::ready; }
    gpointer start() {
        slot_ = std::make_shared<Slot>();
        return new SlotRef(slot_);
    }

    // Runs the context until the operation started last ends (its
    // cancellation ends it too) and hands its result to `finish`; when even
    // the cancelled operation does not end, `finish` gets null.
    template <class F>
    auto wait(F&& finish) {
        while (!slot_->result && !abandoned_) g_main_context_iteration(context_, TRUE);
        SlotRef slot = std::move(slot_);
        using R = decltype(finish(slot->result));
        if (!slot->result) return R{};
        return finish(slot->result);
    }

private:
    static constexpr std::chrono::milliseconds kGrace{2000};

    void arm(std::chrono::milliseconds after);
    void disarm();
    static gboolean on_timer(gpointer self_ptr);
    static void ready(GObject*, GAsyncResult* result, gpointer data);

    GMainContext* context_;
    GCancellable* cancel_;
    GSource* timer_ = nullptr;
    SlotRef slot_;
    bool expired_ = false;
    bool abandoned_ = false;
};

}  // namespace tandrel::backend::linux_::secret_service
