/*
 * Gives tests real files, generated audio and child processes to work with. Audio flows from a
 * buffer of interleaved floats through the WAVE writer, which builds the whole file in memory and
 * hands it to the same file writer the tests use. Running ffmpeg goes through the general command
 * runner, which collects both output streams before it reaps the child. Setup failures such as a
 * missing folder or pipe throw, while a command that cannot start is reported in its result.
 */
#include "testsupport.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <numbers>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // and path_ is taken only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vellamor-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Every filesystem call here takes an error code, so cleanup stays best effort and does not
    // throw out of the destructor.
    std::error_code ec;
    // Tests may leave folders without permissions behind; give them back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped because changing permissions follows them and could alter a folder
        // outside this one. The change comes before the iterator advances, since advancing is what
        // opens the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
    // A bare file name has an empty parent, which create_directories would reject.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("write failed: " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Appends the low `bytes` bytes of v, lowest first: 0xFFFE in 2 bytes becomes FE FF.
static void put_le(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void write_wav(const fs::path& path, const std::vector<float>& interleaved, int channels,
               int sample_rate, std::uint32_t channel_mask) {
    const uint32_t data_bytes = static_cast<uint32_t>(interleaved.size() * 2);
    const uint32_t fmt_bytes = channel_mask ? 40 : 16;
    std::string s;
    s.reserve(28 + fmt_bytes + data_bytes);
    s += "RIFF";
    // The RIFF size leaves out its own 8-byte header. Four mono samples without a mask give 20 +
    // 16 + 8 = 44 in a file of 52 bytes.
    put_le(s, 20 + fmt_bytes + data_bytes, 4);
    s += "WAVEfmt ";
    put_le(s, fmt_bytes, 4);
    put_le(s, channel_mask ? 0xFFFE : 1, 2); // WAVE_FORMAT_EXTENSIBLE or PCM
    put_le(s, static_cast<uint32_t>(channels), 2);
    put_le(s, static_cast<uint32_t>(sample_rate), 4);
    put_le(s, static_cast<uint32_t>(sample_rate * channels * 2), 4);
    put_le(s, static_cast<uint32_t>(channels * 2), 2);
    put_le(s, 16, 2);
    // The extension's 22 bytes are 2 + 4 + 16; with the 16 basic bytes and the 2-byte size field
    // they make up the 40 declared above.
    if (channel_mask) {
        put_le(s, 22, 2); // extension size
        put_le(s, 16, 2); // valid bits
        put_le(s, channel_mask, 4);
        // KSDATAFORMAT_SUBTYPE_PCM
        s += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    }
    s += "data";
    put_le(s, data_bytes, 4);
    for (float x : interleaved) {
        // Clamping keeps the scaled value within 16 bits: 1.5 is stored as 32767 and -1.0 as
        // -32767.
        const float c = std::fmax(-1.0f, std::fmin(1.0f, x));
        put_le(s, static_cast<uint16_t>(static_cast<int16_t>(std::lrint(c * 32767.0f))), 2);
    }
    write_file(path, s);
}

std::vector<float> sine(double freq, double seconds, int channels, int sample_rate,
                        double amplitude) {
    // A partial frame is dropped: 0.3333 s at 8000 Hz gives 2666 frames.
    const auto frames = static_cast<size_t>(seconds * sample_rate);
    std::vector<float> out(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / sample_rate));
        for (int c = 0; c < channels; ++c) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
    }
    return out;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& kv : env) {
        // The name keeps its '=', so "A=1" replaces "A=0" but leaves "AB=2" alone.
        const auto name = kv.substr(0, kv.find('=') + 1);
        std::erase_if(envs, [&](const std::string& e) { return e.starts_with(name); });
        if (kv.size() > name.size()) envs.push_back(kv);
    }
    // These arrays borrow the strings' storage, so argv and envs must stay unchanged until the
    // spawn returns.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copies made on 1 and
    // 2 stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the reads below would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    CommandResult result;
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        result.err = fmt::format("spawn {} failed: {}", argv[0], rc);
        return result;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    // Both pipes are drained together, before waiting, because a child blocked on a full pipe
    // would never exit.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other continues.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    // A failed spawn leaves exit_code at -1, so a missing ffmpeg also gives false.
    return run_command(argv).exit_code == 0;
}

} // namespace testsupport
