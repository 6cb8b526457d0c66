// Relay calls and the desktop's proxy, in a private world: GNOME's proxy
// settings in a keyfile of our own (GSETTINGS_BACKEND=keyfile under a
// temporary XDG_CONFIG_HOME, XDG_CURRENT_DESKTOP=GNOME so GIO picks its GNOME
// resolver), a CONNECT proxy on 127.0.0.1 that records what passes, and the
// reference relay. The ScriptedResolver tests put a resolver of ours in GIO's
// place instead (see main), to show what a resolver that fails does.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/os/proxy.hpp"
#include "relay/http.hpp"
#include "relay/support/connect_proxy.hpp"
#include "relay/support/relay_fixture.hpp"
#include "relay/support/scripted_peer.hpp"

namespace tandrel::test::proxy_test {
namespace {

using namespace relay;

using test::ConnectProxy;
using test::kDemoEmail;
using test::kDemoPassword;
using namespace std::chrono_literals;

constexpr const char* kConnect = "无法连接到中转站，请检查网络后重试。";

std::filesystem::path g_config_home;  // set by main

// GNOME's proxy settings as the keyfile backend stores them; `proxy` is the
// [system/proxy] group's body, `https_port` (when set) the HTTPS proxy's.
std::string gnome_settings(const std::string& proxy, std::optional<int> https_port = std::nullopt,
                           const std::string& https_host = "127.0.0.1") {
    std::string text = "[system/proxy]\n" + proxy + "\n";
    if (https_port)
        text += "[system/proxy/https]\nhost='" + https_host + "'\nport=" + std::to_string(*https_port) + "\n";
    return text;
}

std::string manual(const std::string& ignore_hosts = "@as []") {
    return "mode='manual'\nignore-hosts=" + ignore_hosts;
}

class DesktopProxyTest : public test::RelayTest {
protected:
    void SetUp() override {
        test::RelayTest::SetUp();
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
    }

    std::string relay_url() const { return settings().relay_base_url() + "/auth/login"; }

    // Writes the settings as another program would (a new file put in
    // place) and waits until GIO's resolver has seen them: it learns of a
    // change a moment later, through the file's monitor.
    void set_desktop(const std::string& text, std::optional<int> expect_port) {
        const auto dir = g_config_home / "glib-2.0" / "settings";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "keyfile.new") << text;
        std::filesystem::rename(dir / "keyfile.new", dir / "keyfile");
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            const auto named = core::os::desktop_proxy_for(relay_url(), 2s);
            if (named && (expect_port ? (*named && (*named)->port == *expect_port) : !*named)) return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the resolver never saw the settings:\n" << text;
    }

    core::Result<LoginResponse> sign_in(const core::Settings& s) {
        HttpClient client(s);
        return request_json<LoginResponse>(client, Request{"POST", "/auth/login", "", {}, to_body(LoginRequest{kDemoEmail, kDemoPassword})});
    }
    core::Result<LoginResponse> sign_in() { return sign_in(settings()); }

    std::string relay_authority() const { return settings().relay_origin.substr(std::string("https://").size()); }
};

TEST_F(DesktopProxyTest, SignInGoesThroughTheProxyGnomeNames) {
    ConnectProxy proxy;
    set_desktop(gnome_settings(manual(), proxy.port()), proxy.port());

    const auto login = sign_in();
    ASSERT_TRUE(login.has_value()) << login.error();
    const auto tunnels = proxy.tunnels();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].target, relay_authority());
    EXPECT_EQ(relay().requests().size(), 1u);
}

TEST_F(DesktopProxyTest, AProxyTurnedOffBetweenTwoCallsIsNotUsedByTheSecond) {
    ConnectProxy proxy;
    set_desktop(gnome_settings(manual(), proxy.port()), proxy.port());
    ASSERT_TRUE(sign_in().has_value());
    ASSERT_EQ(proxy.tunnels().size(), 1u);

    set_desktop(gnome_settings("mode='none'", proxy.port()), std::nullopt);
    const auto second = sign_in();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(proxy.tunnels().size(), 1u) << "the second call went through the proxy turned off";
    EXPECT_EQ(relay().requests().size(), 2u);
}

TEST_F(DesktopProxyTest, TheEnvironmentsProxyWins) {
    ConnectProxy desktop, terminal;
    set_desktop(gnome_settings(manual(), desktop.port()), desktop.port());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
        SCOPED_TRACE(name);
        test::ScopedEnv env(name, "http://127.0.0.1:" + std::to_string(terminal.port()));
        const std::size_t before = terminal.tunnels().size();
        const auto login = sign_in();
        ASSERT_TRUE(login.has_value()) << login.error();
        EXPECT_EQ(terminal.tunnels().size(), before + 1);
    }
    EXPECT_TRUE(desktop.tunnels().empty());
}

TEST_F(DesktopProxyTest, HostsExemptedFromTheProxyGoDirect) {
    struct Case {
        const char* name;
        std::string ignore_hosts;      // GNOME's list
        std::optional<std::string> no_proxy;
    };
    const std::vector<Case> cases = {
        {"GNOME's ignore-hosts names the relay", "['127.0.0.1']", std::nullopt},
        {"GNOME's default list (loopback)", "['localhost', '127.0.0.0/8', '::1']", std::nullopt},
        {"the environment's no_proxy names the relay", "@as []", "127.0.0.1"},
    };
    ConnectProxy proxy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv env("no_proxy", c.no_proxy);
        // Seen by the resolver through the port it answers; for an ignored
        // relay it answers direct, which is checked by the call itself.
        set_desktop(gnome_settings(manual(c.ignore_hosts), proxy.port()), c.no_proxy ? std::optional(proxy.port()) : std::nullopt);
        const auto login = sign_in();
        ASSERT_TRUE(login.has_value()) << login.error();
    }
    EXPECT_TRUE(proxy.tunnels().empty());
    EXPECT_EQ(relay().requests().size(), cases.size());
}

TEST_F(DesktopProxyTest, TheRelaysCertificateIsCheckedThroughTheProxy) {
    ConnectProxy proxy;
    set_desktop(gnome_settings(manual(), proxy.port()), proxy.port());
    core::Settings untrusting = settings();
    untrusting.extra_ca_file.clear();  // the relay's test CA is not among the built-in roots

    const auto login = sign_in(untrusting);
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error(), kConnect);
    EXPECT_EQ(proxy.tunnels().size(), 1u);
    EXPECT_TRUE(relay().requests().empty());
}

TEST_F(DesktopProxyTest, TheProxysCredentialsGoToTheProxyAndNowhereElse) {
    ConnectProxy proxy;
    const std::string user = "al ice", password = "s3:cr@t";
    // GNOME keeps credentials with the HTTP proxy, which also serves HTTPS
    // when no HTTPS proxy is set.
    const std::string http = "[system/proxy/http]\nhost='127.0.0.1'\nport=" + std::to_string(proxy.port()) +
                             "\nuse-authentication=true\nauthentication-user='" + user +
                             "'\nauthentication-password='" + password + "'\n";
    set_desktop(gnome_settings(manual()) + http, proxy.port());
    ASSERT_TRUE(sign_in().has_value());
    ASSERT_EQ(proxy.tunnels().size(), 1u);
    EXPECT_TRUE(proxy.tunnels()[0].authorization == "Basic YWwgaWNlOnMzOmNyQHQ=");  // base64 of "al ice:s3:cr@t"

    // A proxy that is not there: the fixed message, nothing of the credentials.
    ConnectProxy* gone = new ConnectProxy();
    const int dead_port = gone->port();
    delete gone;
    const std::string dead = "[system/proxy/http]\nhost='127.0.0.1'\nport=" + std::to_string(dead_port) +
                             "\nuse-authentication=true\nauthentication-user='" + user +
                             "'\nauthentication-password='" + password + "'\n";
    set_desktop(gnome_settings(manual()) + dead, dead_port);
    const auto login = sign_in();
    ASSERT_FALSE(login.has_value());
    EXPECT_TRUE(login.error() == kConnect);
    EXPECT_TRUE(relay().requests().size() == 1u);
}

TEST_F(DesktopProxyTest, AProxyAddressThatDoesNotParseEndsTheCall) {
    ConnectProxy proxy;
    set_desktop(gnome_settings(manual(), proxy.port()), proxy.port());
    // The resolver answers "http://bad host:PORT", on which the lookup
    // fails: waited for until it does.
    const auto dir = g_config_home / "glib-2.0" / "settings";
    std::ofstream(dir / "keyfile.new") << gnome_settings(manual(), proxy.port(), "bad host");
    std::filesystem::rename(dir / "keyfile.new", dir / "keyfile");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (core::os::desktop_proxy_for(relay_url(), 2s) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(core::os::desktop_proxy_for(relay_url(), 2s).has_value());

    const auto login = sign_in();
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error(), kConnect);
    EXPECT_TRUE(proxy.tunnels().empty());
    EXPECT_TRUE(relay().requests().empty()) << "went around the proxy the desktop names";
}

// A SOCKS 5 proxy is given the relay's name to resolve, whether the
// environment names it (in curl's spellings) or GNOME's settings do.
TEST_F(DesktopProxyTest, ASocksProxyIsGivenTheRelaysName) {
    test::Socks5Proxy socks;
    const std::string at = "127.0.0.1:" + std::to_string(socks.port());
    core::Settings by_name = settings();
    by_name.relay_origin = "https://localhost:" + std::to_string(relay().port());
    struct Case {
        const char* name;
        std::optional<std::string> environment;  // none: GNOME's settings
        std::string user, password;
    };
    const std::vector<Case> cases = {
        {"socks5:// in the environment", "socks5://" + at, "", ""},
        {"socks5h:// in the environment", "socks5h://" + at, "", ""},
        {"with a user and a password", "socks5://al%20ice:s3%3Acr%40t@" + at, "al ice", "s3:cr@t"},
        {"GNOME's SOCKS host", std::nullopt, "", ""},
    };
    set_desktop(gnome_settings(manual()) + "[system/proxy/socks]\nhost='127.0.0.1'\nport=" +
                    std::to_string(socks.port()) + "\n",
                socks.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv env("https_proxy", c.environment);
        const std::size_t before = socks.requests().size();
        const auto login = sign_in(by_name);
        ASSERT_TRUE(login.has_value()) << login.error();
        const auto requests = socks.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().address_type, 3);
        EXPECT_EQ(requests.back().host, "localhost");
        EXPECT_EQ(requests.back().port, relay().port());
        EXPECT_TRUE(requests.back().user == c.user && requests.back().password == c.password);
    }
}

// A proxy that answers its CONNECT with anything but a tunnel ends the call
// before the relay is reached; what it says is never taken for the relay's.
TEST_F(DesktopProxyTest, AProxyThatDoesNotTunnelEndsTheCall) {
    using test::ScriptedPeer;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"plain text", "hello, this is not HTTP\r\n"},
        {"a redirect", "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"},
        {"a refusal with a JSON body",
         "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 30\r\n\r\n"
         R"({"code":0,"data":{"x":"yyyy"}})"},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        ScriptedPeer proxy(ScriptedPeer::Part::plain_answer, answer);
        test::ScopedEnv env("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
        const auto login = sign_in();
        ASSERT_FALSE(login.has_value());
        EXPECT_EQ(login.error(), kConnect);
        ASSERT_EQ(proxy.heads().size(), 1u);
        EXPECT_TRUE(proxy.heads()[0].starts_with("CONNECT " + relay_authority() + " ")) << proxy.heads()[0];
    }
    EXPECT_TRUE(relay().requests().empty());
}

// ---- without GNOME's proxy settings ----------------------------------------------

// In a process of its own (see below): GNOME is the desktop, but its proxy
// schemas are not installed.
TEST(WithoutProxySchemasChild, RelayCallsGoDirectAndTheEnvironmentStillCounts) {
    if (!std::getenv("TANDREL_NO_SCHEMAS_CHILD")) GTEST_SKIP() << "started by WithoutProxySchemas.NoAbort";
    test::TestRelay relay;
    auto sign_in = [&] {
        HttpClient client(relay.settings());
        return request_json<LoginResponse>(client, Request{"POST", "/auth/login", "", {}, to_body(LoginRequest{kDemoEmail, kDemoPassword})});
    };
    const auto direct = sign_in();
    EXPECT_TRUE(direct.has_value()) << direct.error();
    ConnectProxy proxy;
    test::ScopedEnv env("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    const auto proxied = sign_in();
    EXPECT_TRUE(proxied.has_value()) << proxied.error();
    EXPECT_EQ(proxy.tunnels().size(), 1u);
}

TEST(WithoutProxySchemas, NoAbort) {
    test::TemporaryDirectory data("no-schemas");  // XDG_DATA_DIRS with no glib-2.0/schemas in it
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("XDG_DATA_DIRS=") && !entry.starts_with("GSETTINGS_SCHEMA_DIR=")) env_text.emplace_back(entry);
    }
    env_text.push_back("XDG_DATA_DIRS=" + data.root().string());
    env_text.push_back("TANDREL_NO_SCHEMAS_CHILD=1");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=WithoutProxySchemasChild.*";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status)));
}

// ---- a resolver that fails ---------------------------------------------------

// What the scripted resolver does with the next lookup: never answer (not
// even when cancelled), fail, or answer this list.
struct Script {
    enum { silent, failing, answer } kind = answer;
    std::vector<std::string> proxies;
};
Script g_script;

struct ScriptedResolver {
    GObject parent;
};
struct ScriptedResolverClass {
    GObjectClass parent;
};

void scripted_lookup_async(GProxyResolver* resolver, const gchar*, GCancellable*, GAsyncReadyCallback callback,
                           gpointer user) {
    GTask* task = g_task_new(resolver, nullptr, callback, user);  // no cancellable: it is ignored
    switch (g_script.kind) {
        case Script::silent:
            return;  // kept for ever: the answer never comes
        case Script::failing:
            g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "the proxy script failed");
            break;
        case Script::answer: {
            GStrvBuilder* list = g_strv_builder_new();
            for (const std::string& p : g_script.proxies) g_strv_builder_add(list, p.c_str());
            g_task_return_pointer(task, g_strv_builder_end(list), reinterpret_cast<GDestroyNotify>(g_strfreev));
            g_strv_builder_unref(list);
            break;
        }
    }
    g_object_unref(task);
}

gchar** scripted_lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
    return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

gchar** scripted_lookup(GProxyResolver*, const gchar*, GCancellable*, GError** error) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "asked only asynchronously");
    return nullptr;
}

gboolean scripted_is_supported(GProxyResolver*) { return TRUE; }

void scripted_resolver_iface_init(GProxyResolverInterface* iface) {
    iface->is_supported = scripted_is_supported;
    iface->lookup = scripted_lookup;
    iface->lookup_async = scripted_lookup_async;
    iface->lookup_finish = scripted_lookup_finish;
}

G_DEFINE_TYPE_WITH_CODE(ScriptedResolver, scripted_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, scripted_resolver_iface_init))
void scripted_resolver_class_init(ScriptedResolverClass*) {}
void scripted_resolver_init(ScriptedResolver*) {}

bool g_scripted = false;  // set by main

class ScriptedResolverTest : public test::RelayTest {
protected:
    void SetUp() override {
        if (!g_scripted) GTEST_SKIP() << "runs alone: --gtest_filter=ScriptedResolverTest.*";
        test::RelayTest::SetUp();
    }
};

TEST_F(ScriptedResolverTest, AFailedLookupEndsTheCallWithTheConnectMessage) {
    struct Case {
        const char* name;
        Script script;
    };
    const std::vector<Case> cases = {
        {"no answer within the deadline", {Script::silent, {}}},
        {"the lookup fails (a proxy script that fails)", {Script::failing, {}}},
        {"an empty list", {Script::answer, {}}},
        {"only kinds we do not speak", {Script::answer, {"ftp://127.0.0.1:21"}}},
        {"an address that does not parse, before a direct one", {Script::answer, {"http://bad host:8080", "direct://"}}},
        {"no port", {Script::answer, {"http://127.0.0.1"}}},
        {"a port out of range", {Script::answer, {"socks5://127.0.0.1:70000"}}},
        {"no scheme", {Script::answer, {"127.0.0.1:8080"}}},
    };
    core::Settings quick = settings();
    quick.stall_limit = 300ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_script = c.script;
        const auto start = std::chrono::steady_clock::now();
        HttpClient client(quick);
        const auto answer = request_json<Account>(client, Request{"GET", "/auth/me", "token", {}, {}});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), kConnect);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    EXPECT_TRUE(relay().requests().empty());
}

TEST_F(ScriptedResolverTest, TheFirstProxyOfAKindWeSpeakIsUsed) {
    ConnectProxy proxy;
    const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        const char* name;
        std::vector<std::string> proxies;
        bool through_proxy;
    };
    const std::vector<Case> cases = {
        {"direct", {"direct://"}, false},
        {"an http proxy", {"http://" + at}, true},
        {"another kind first, passed over", {"ftp://127.0.0.1:21", "http://" + at, "direct://"}, true},
        {"direct first", {"direct://", "http://" + at}, false},
    };
    std::size_t tunnels = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_script = {Script::answer, c.proxies};
        HttpClient client(settings());
        const auto answer = request_json<Account>(client, Request{"GET", "/auth/me", relay().issue_token(kDemoEmail), {}, {}});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        if (c.through_proxy) ++tunnels;
        EXPECT_EQ(proxy.tunnels().size(), tunnels);
    }
}

}  // namespace
}  // namespace tandrel::test::proxy_test

// The GNOME world is made before GIO is first used: its resolver reads the
// environment once. The scripted tests replace that resolver for the whole
// process, so they run in one of their own.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    static tandrel::test::TemporaryDirectory config("proxy-test");
    tandrel::test::proxy_test::g_config_home = config.root();
    ::setenv("XDG_CONFIG_HOME", config.root().c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    const std::string filter = ::testing::GTEST_FLAG(filter);
    if (filter.starts_with("ScriptedResolverTest.")) {
        tandrel::test::proxy_test::g_scripted = true;
        GIOExtensionPoint* point = g_io_extension_point_register(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
        g_io_extension_point_set_required_type(point, G_TYPE_PROXY_RESOLVER);
        g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, tandrel::test::proxy_test::scripted_resolver_get_type(),
                                       "tandrel-scripted", 1000);
        ::setenv("GIO_USE_PROXY_RESOLVER", "tandrel-scripted", 1);
    }
    return RUN_ALL_TESTS();
}
