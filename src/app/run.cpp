#include "app/run.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "app/settings.hpp"
#include "app/shell.hpp"
#include "app/stdio.hpp"
#include "clients/client/workspace.hpp"
#include "relay/storage.hpp"

namespace tandrel {

namespace embedded {
EmbeddedTable window_icon();  // icons/32x32.rgba, raw
}

namespace {

[[noreturn]] void fatal(std::string_view message) {
    std::cerr << message << std::endl;
    std::exit(101);
}

struct Options {
    bool stdio = false;
    bool automation = false;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stdio") == 0) o.stdio = true;
#if NURELO_DEV_OVERRIDES
        else if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
#endif
    }
    return o;
}

struct Assembly {
    const Settings* settings;
    bool automation;
    std::optional<Result<app::ShellConfig>> result;
};

// The configuration is assembled on a thread of its own with a generous stack,
// and start-up waits for it.
Result<app::ShellConfig> assemble_on_big_stack(const Settings& settings, bool automation) {
    Assembly job{&settings, automation, std::nullopt};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
        pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                auto* job = static_cast<Assembly*>(p);
                auto icon = embedded::window_icon();
                job->result = app::assemble_config(*job->settings, embedded::page(),
                                                   icon.empty() ? std::string_view() : icon.front().bytes,
                                                   job->automation);
                return nullptr;
            },
            &job) != 0)
        fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

}  // namespace

int run(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const Settings settings = Settings::from_build();

    Runtime runtime;
    AppState state;
    // Only the window can show the keyring's unlock prompt.
    auto keychain = storage::make_system_keychain(options.stdio ? storage::Interaction::never
                                                                : storage::Interaction::prompt);
    auto workspace = client::platform::make_system_workspace();
    app::Dispatcher dispatcher(Services{settings, runtime, *keychain, *workspace}, state);

    auto config = assemble_on_big_stack(settings, options.automation);
    if (!config) fatal("error: the generated configuration failed during creation: " + config.error());

    if (options.stdio) {
        app::serve_stdio(dispatcher, std::cin, std::cout);
        return 0;
    }
    if (auto ran = app::run_gtk_shell(*config, dispatcher); !ran)
        fatal("error while running Nurelo application: " + ran.error());
    // The application has quit: commands still running are abandoned rather
    // than waited for, as closing a window should be immediate.
    std::cout.flush();
    std::_Exit(0);
}

}  // namespace tandrel
