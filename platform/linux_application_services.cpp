/*
 * Implements the Linux application services: it finds the running program's bundle from its own
 * executable, lists running applications, starts a bundle's program detached, and describes the
 * operating system for diagnostics. The description joins os-release keys and uname fields, each
 * tidied to one printable line, and ends with the audio system named by the installed wording. A
 * bundle that names no program is still reported through the completion on a detached thread.
 */
#include "platform/linux_application_services.h"

#include "platform/bundle.h"
#include "platform/detached_launch.h"
#include "platform/running_processes.h"
#include "platform/wording.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Real os-release files are well below 1 KiB.
constexpr std::size_t kMaximumOsReleaseBytes = 16 * 1024;
constexpr std::size_t kMaximumPartLength = 120;

// The value of `key` in os-release syntax: KEY=value, KEY="value" or KEY='value', with backslash
// escapes inside double quotes.
std::string osReleaseValue(std::string_view text, std::string_view key) {
    // Lines are scanned in order and the first one that starts with `key` directly followed by `=`
    // wins, so key NAME matches neither PRETTY_NAME= nor NAME_X=.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(key) || line.substr(key.size()).substr(0, 1) != "=") continue;
        std::string_view raw = line.substr(key.size() + 1);
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r')) raw.remove_suffix(1);
        std::string value;
        // Quotes count only when both ends carry the same one; `"abc` is kept as it stands, quote
        // included.
        if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
            const bool escapes = raw.front() == '"';
            raw = raw.substr(1, raw.size() - 2);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Inside double quotes a backslash is dropped and the byte after it kept, e.g.
                // `a\"b` gives `a"b`; a backslash as the last byte stays. Single quotes keep
                // backslashes.
                if (escapes && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = raw;
        }
        return value;
    }
    // A key that is absent gives an empty string, which callers treat as no value.
    return {};
}

// Keeps printable text on one line, at most kMaximumPartLength bytes without cutting a UTF-8
// sequence.
std::string tidy(std::string_view text) {
    std::string kept;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes (tabs and newlines included) and DEL go; bytes of 0x80 and above stay, so
        // UTF-8 text survives.
        if (byte < 0x20 || byte == 0x7F) continue;
        kept += c;
    }
    if (kept.size() > kMaximumPartLength) {
        std::size_t cut = kMaximumPartLength;
        while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
        kept.resize(cut);
        kept += "…";
    }
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
    return kept;
}

}  // namespace

std::string describeOperatingSystem(std::string_view osRelease, std::string_view kernelName,
                                    std::string_view kernelRelease, std::string_view machine) {
    // PRETTY_NAME comes first; otherwise name "A" and version "B" give "A B", a name alone stays,
    // and without a name the system is just "Linux".
    std::string system = tidy(osReleaseValue(osRelease, "PRETTY_NAME"));
    if (system.empty()) {
        const std::string name = tidy(osReleaseValue(osRelease, "NAME"));
        const std::string version = tidy(osReleaseValue(osRelease, "VERSION"));
        system = name.empty() ? "Linux" : version.empty() ? name : name + " " + version;
    }
    std::string kernel;
    // Kernel name, release and machine are joined by single spaces with empty ones skipped; when
    // all three are empty no " · " part is added.
    for (const auto part : {kernelName, kernelRelease, machine}) {
        const std::string text = tidy(part);
        if (text.empty()) continue;
        if (!kernel.empty()) kernel += ' ';
        kernel += text;
    }
    return kernel.empty() ? system : system + " · " + kernel;
}

std::optional<fs::path> LinuxApplicationServices::mainBundleLocation() const {
    // No path for this process's executable means no bundle.
    const auto executable = processExecutable(::getpid());
    return executable ? bundle::bundleOfExecutable(*executable) : std::nullopt;
}

std::optional<BundleInfo> LinuxApplicationServices::mainBundleInfo() const {
    const auto bundle = mainBundleLocation();
    return bundle ? bundle::readBundleInfo(*bundle) : std::nullopt;
}

std::vector<std::shared_ptr<RunningApplication>> LinuxApplicationServices::runningApplications(
    std::string_view bundleIdentifier) const {
    return runningApplicationsWithIdentifier(bundleIdentifier);
}

void LinuxApplicationServices::openApplication(const fs::path& bundle,
                                               std::function<void(std::optional<std::string> error)> completion) {
    auto program = bundle::bundleExecutable(bundle);
    if (!program) {
        // Still reported on another thread, as every other outcome is.
        std::error_code missing;
        // A failing check counts as no directory. With Contents/MacOS present the bundle exists
        // but names no program; otherwise the error is the system's text for ENOENT.
        const bool exists = fs::is_directory(bundle / "Contents" / "MacOS", missing);
        std::string error = exists ? "The application bundle names no program to start."
                                   : std::system_category().message(ENOENT);
        std::thread([completion = std::move(completion), error = std::move(error)] { completion(error); }).detach();
        return;
    }
    startDetachedInBackground(std::move(*program), std::move(completion));
}

std::string LinuxApplicationServices::operatingSystemVersion() const {
    auto osRelease = bundle::readSmallFile("/etc/os-release", kMaximumOsReleaseBytes);
    // The second location is read only when the first read gives nothing.
    if (!osRelease) osRelease = bundle::readSmallFile("/usr/lib/os-release", kMaximumOsReleaseBytes);
    utsname kernel{};
    // A failing uname leaves every field empty, so only the os-release part and the audio system
    // remain.
    if (::uname(&kernel) != 0) kernel = utsname{};
    // The audio system the programs use belongs to the system they run on (support needs to know).
    return describeOperatingSystem(osRelease.value_or(""), kernel.sysname, kernel.release, kernel.machine) +
           " · audio: " + std::string(wording().audioSystem);
}

}  // namespace platform
