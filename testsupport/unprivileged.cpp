/*
 * Runs a callback in a forked child and carries its text back to the parent through a pipe. A
 * child forked from root first gives up its groups and user; otherwise it keeps the test's own
 * user. The exit code tells the parent whether the text is the callback's answer or an error
 * message.
 */
#include "unprivileged.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// A write may take only part of the text, so the loop drops what was accepted and goes on with the
// rest.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

uid_t unprivileged_uid() {
    return ::geteuid() == 0 ? kNobody : ::geteuid();
}
gid_t unprivileged_gid() {
    return ::geteuid() == 0 ? static_cast<gid_t>(kNobody) : ::getegid();
}

void hand_over(const fs::path& path) {
    if (::geteuid() != 0)
        return;
    auto give = [](const fs::path& p) {
        if (::lchown(p.c_str(), kNobody, kNobody) != 0)
            throw std::runtime_error(
                fmt::format("lchown {}: {}", p.string(), std::strerror(errno)));
    };
    give(path);
    // The status of the link itself is asked for, so a link to a folder is not descended into.
    if (fs::is_directory(fs::symlink_status(path)))
        for (const auto& entry : fs::recursive_directory_iterator(path))
            give(entry.path());
}

std::string as_unprivileged(const std::function<std::string()>& body) {
    int channel[2];
    if (::pipe(channel) != 0)
        return "child failed: pipe";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return "child failed: fork";
    }
    if (child == 0) {
        ::close(channel[0]);
        int code = 0;
        std::string text;
        // The user goes last, because without root the groups could no longer be changed.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(kNobody)) != 0 ||
             ::setuid(kNobody) != 0)) {
            text = fmt::format("cannot drop privileges: {}", std::strerror(errno));
            code = 3;
        } else {
            try {
                text = body();
            } catch (const std::exception& e) {
                text = fmt::format("exception: {}", e.what());
                code = 4;
            }
        }
        write_all(channel[1], text);
        ::close(channel[1]);
        ::_exit(code); // no destructors or gtest teardown in the child
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    // Reads to end of file before waiting: a child with more text than the pipe holds would block,
    // and never exit.
    for (;;) {
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // An exception "x" exits with 4, giving "child failed: status 0x400: exception: x".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fmt::format("child failed: status {:#x}: {}", status, text);
    return text;
}

} // namespace testsupport
