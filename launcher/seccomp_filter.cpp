// Each level's seccomp program as orinth_seccomp_rules compiled it, and its loading (see
// seccomp_filter.hpp).
#include "launcher/seccomp_filter.hpp"

#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "seccomp_programs.inc"

namespace orinth::launcher {

using orinth::sandbox::LevelRules;

// The level is found by its address, not its contents: `level` must be an element of one of the
// two tables itself, since a copy would lie outside both and give a meaningless index.
std::span<const sock_filter> seccomp_program(const LevelRules& level) {
    constexpr std::size_t count = orinth::sandbox::level_rules.size();
    // The generated table holds the plain levels first, then the proxied ones in the same order.
    // With five levels, the proxied entry at position 3 has index 3 + 5 = 8.
    static_assert(std::size(seccomp_programs) == 2 * count);
    const LevelRules* plain = orinth::sandbox::level_rules.data();
    const bool proxied = &level < plain || &level >= plain + count;
    const auto index = static_cast<std::size_t>(proxied ? &level - orinth::sandbox::proxied_level_rules.data() + count
                                                         : &level - plain);
    return seccomp_programs[index];
}

void apply_seccomp(const LevelRules& level) {
    const auto program = seccomp_program(level);
    // The kernel only reads the instructions, so the cast is harmless; it refuses a length of
    // zero, so a level with an empty program ends in the exit below.
    sock_fprog filter{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
        const std::string line = std::string("orinth_launch: seccomp filter refused: ") + std::strerror(errno) + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(126);
    }
}

}  // namespace orinth::launcher
