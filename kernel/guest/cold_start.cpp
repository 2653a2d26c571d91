// Spawning a child with its standard streams on pipes.
#include "kernel/guest/cold_start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/guest/spawn_setup.hpp"

namespace orinth {
namespace {

struct Pipe {
    OwnedFd read_end;
    OwnedFd write_end;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec, so no other child spawned meanwhile inherits this pipe and holds it open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Pipe pipe;
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
    return pipe;
}

}  // namespace

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r: the text may or may not be placed in the buffer.
    return ::strerror_r(code, buffer, sizeof buffer);
}

Result<StartedChild> start_cold(const std::string& program, const std::vector<std::string>& args,
                                char** environment, bool with_input) {
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());
    Pipe in;
    if (with_input) {
        auto made = make_pipe();
        if (!made) return fail(made.error());
        in = std::move(*made);
    }
    SpawnSetup setup;
    if (with_input)
        setup.stdin_from(in.read_end.get());
    else
        setup.stdin_from_null();
    setup.stdout_to(out->write_end.get());
    setup.stderr_to(err->write_end.get());
    StartedChild child;
    // Always a group of its own: at its exit, or when a limit ends it, the child's process group
    // is killed with everything still in it.
    if (int rc = setup.spawn(child.pid, program, args, true, environment); rc != 0) {
        child.pid = -1;
        return fail(os_error_text(rc));
    }
    // The child's ends (closed here as the pipes go) belong to the child now; holding them would
    // keep the streams from ending.
    child.out = std::move(out->read_end);
    child.err = std::move(err->read_end);
    child.in = std::move(in.write_end);
    return child;
}

}  // namespace orinth
