// The Secret Service connection and one call under a deadline (the rules are
// in secret_service_call.hpp).
#include "backend/linux/secret_service_call.hpp"

namespace tandrel::backend::linux_::secret_service {

Connection& connection() {
    static Connection* c = new Connection;
    return *c;
}

std::string name_owner(SecretService* service) {
    g_autofree gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    return owner ? owner : "";
}

Call::Call(GMainContext* context, std::chrono::milliseconds deadline)
    : context_(context), cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    // Whatever the service announced since the last call (a new owner,
    // changed properties) is taken in first.
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    arm(deadline);
}

Call::~Call() {
    disarm();
    g_clear_object(&cancel_);
    // Let whatever the finished operations left behind run down here.
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
}

void Call::arm(std::chrono::milliseconds after) {
    disarm();
    timer_ = g_timeout_source_new(static_cast<guint>(after.count()));
    g_source_set_callback(timer_, &Call::on_timer, this, nullptr);
    g_source_attach(timer_, context_);
}

void Call::disarm() {
    if (!timer_) return;
    g_source_destroy(timer_);
    g_clear_pointer(&timer_, g_source_unref);
}

gboolean Call::on_timer(gpointer self_ptr) {
    auto* self = static_cast<Call*>(self_ptr);
    if (!self->expired_) {
        self->expired_ = true;
        g_cancellable_cancel(self->cancel_);
        self->arm(kGrace);
    } else {
        self->abandoned_ = true;
    }
    return G_SOURCE_REMOVE;
}

void Call::ready(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SlotRef> slot(static_cast<SlotRef*>(data));
    (*slot)->result = G_ASYNC_RESULT(g_object_ref(result));
}

}  // namespace tandrel::backend::linux_::secret_service
