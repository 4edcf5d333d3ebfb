// Helpers for tests of every module: real files in a temporary folder, generated audio, child
// processes. Nothing here is linked into the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Interleaved samples in -1..1 written as 16-bit PCM WAVE; with a channel mask (the speakers of
// the channels, WAVE's bits), as WAVE_FORMAT_EXTENSIBLE.
void write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved,
               int channels, int sample_rate, std::uint32_t channel_mask = 0);

// A sine of `freq` Hz, `seconds` long, at `amplitude`, the same on every channel (interleaved).
std::vector<float> sine(double freq, double seconds, int channels, int sample_rate,
                        double amplitude = 0.5);

struct CommandResult {
    int exit_code = -1; // -1 when the process did not exit normally
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs `argv` (no shell) with extra environment entries "NAME=value" (an entry "NAME=" with
// nothing after it removes NAME), waiting for it to finish.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {});

// Runs the ffmpeg command with `args` appended to "-hide_banner -loglevel error -y"; true on success.
bool ffmpeg(const std::vector<std::string>& args);

} // namespace testsupport
