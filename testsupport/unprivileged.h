// Running part of a test as a user without privileges, so that file modes hold back what they
// should: root ignores them, and the tests also run as root (in CI).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>

namespace testsupport {

// The user an unprivileged child runs as: nobody (65534) when the test runs as root, else the
// test's own user, whom the modes already hold back.
uid_t unprivileged_uid();
gid_t unprivileged_gid();

// Hands `path` and everything below it (links themselves, not followed) to that user, so that
// the child may reach and change what the test made. Nothing happens when not running as root.
void hand_over(const std::filesystem::path& path);

// Runs `body` in a forked child that has dropped to that user (supplementary groups, then the
// group, then the user) and answers the text `body` returned. When the child cannot drop its
// privileges, throws, or does not end normally, the answer starts with "child failed: ". No
// SQLite connection or other lock may be held across the call: the child inherits them.
std::string as_unprivileged(const std::function<std::string()>& body);

} // namespace testsupport
