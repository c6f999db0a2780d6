/*
 * Runs a private PipeWire server and WirePlumber in one process group under dbus-run-session,
 * logging to session.log in the test's root, and answers tests' questions through PipeWire's
 * command-line tools. The constructor clears inherited variables and then starts the group. stop
 * signals the whole group and reaps it, and restart is stop followed by start. Queries go through
 * run and parse the tools' output, giving an empty array, null or nullopt when a tool or parse
 * fails. logMark and tooSlowSince share byte offsets into the same log.
 */
#include "tests/support/pipewire_session.h"

#include "tests/support/daemon_fixture.h"

#include <pipewire/pipewire.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <sstream>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::test {

namespace {

// WirePlumber starts once the server answers (a socket file alone may be one that a killed server
// left behind); both end with the session's process group. The shell stays, so the session bus
// outlives a WirePlumber that a test restarts. The server logs a client that did not finish its
// cycle in time ("client too slow!", at most once in 2 s) to the session's log, not the journal.
constexpr const char* kSessionScript =
    "PIPEWIRE_DEBUG=pw.node:I PIPEWIRE_LOG_SYSTEMD=false pipewire & i=0; until pw-cli info 0 >/dev/null 2>&1 || [ $i -ge 400 ]; do sleep 0.025; i=$((i+1)); done; "
    "wireplumber & wait";

}  // namespace

std::string driverProgram() { return KORVANE_DRIVER_PROGRAM; }

PipeWireSession::PipeWireSession() {
    // Clearing these keeps the server, tools and WirePlumber started later from reaching another
    // server, bus or display through inherited settings.
    for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "DISPLAY", "WAYLAND_DISPLAY"})
        ::unsetenv(name);
    // WirePlumber's configuration and saved state live under this test's root.
    environment_.set("XDG_CONFIG_HOME", (environment_.root() / "config").string());
    environment_.set("XDG_STATE_HOME", (environment_.root() / "state").string());
    // A failed start is recorded in ready_ instead of throwing, and tests check it through
    // ready().
    ready_ = start();
}

PipeWireSession::~PipeWireSession() { stop(); }

bool PipeWireSession::start() {
    const std::string log = (environment_.root() / "session.log").string();
    // After setsid the child leads a new process group whose id is its pid, so stop can signal
    // every process in it through -group_.
    group_ = ::fork();
    if (group_ == 0) {
        ::setsid();
        // O_APPEND lets a restarted session add to the same log, so marks from logMark stay valid.
        // If the open fails, the child keeps the inherited stdout and stderr.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", kSessionScript, nullptr);
        ::_exit(127);
    }
    // A fork failure leaves group_ negative, so stop does nothing.
    if (group_ < 0) return false;
    // Up to 20 s for the "default" metadata, which appears only once WirePlumber is up.
    return waitUntil([&] {
        std::string output;
        return run({"pw-metadata", "-n", "default"}, &output) == 0 &&
               output.find("Found \"default\" metadata") != std::string::npos;
    }, std::chrono::seconds(20));
}

void PipeWireSession::stop() {
    // A session that never started, or was already stopped, is skipped. Because group_ is reset to
    // -1, the destructor's stop after an explicit stop does nothing.
    if (group_ <= 0) return;
    ::kill(-group_, SIGTERM);
    // WNOHANG polls for the group leader, dbus-run-session, to exit for up to 3 s.
    const bool ended = waitUntil([&] { return ::waitpid(group_, nullptr, WNOHANG) == group_; }, std::chrono::seconds(3));
    // The server removes its socket as it ends; whatever of the group is left then is killed (a
    // socket it leaves behind is no sign of a server: the next start waits for one that answers).
    waitUntil([&] { return !std::filesystem::exists(environment_.runtimeDirectory() / "pipewire-0"); },
              std::chrono::seconds(1));
    ::kill(-group_, SIGKILL);
    // If the leader was not reaped during the poll, this blocks until it is, after the SIGKILL
    // above.
    if (!ended) ::waitpid(group_, nullptr, 0);
    group_ = -1;
}

bool PipeWireSession::restart() {
    stop();
    ready_ = start();
    return ready_;
}

pid_t PipeWireSession::process(const std::string& wanted) const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Only all-digit entries reach this point, so stoi parses a pid.
        const pid_t pid = std::stoi(name);
        // The comm file ends in a newline, hence the appended "\n".
        if (::getpgid(pid) == group_ && readFile(entry.path() / "comm") == wanted + "\n") return pid;
    }
    return -1;
}

std::string PipeWireSession::stopSessionManager() {
    const pid_t wireplumber = process("wireplumber");
    if (wireplumber < 0) return {};
    std::string bus;
    // The environ file holds NUL-separated NAME=value entries, and the loop stops at the bus
    // entry. The whole assignment is kept, and startSessionManager hands it to env as is.
    for (std::istringstream environ(readFile("/proc/" + std::to_string(wireplumber) + "/environ"));
         std::getline(environ, bus, '\0') && !bus.starts_with("DBUS_SESSION_BUS_ADDRESS=");)
        ;
    ::kill(wireplumber, SIGTERM);
    // The bus is returned whether or not WirePlumber has gone within the 5 s.
    waitUntil([&] { return process("wireplumber") < 0; }, std::chrono::seconds(5));
    return bus;
}

std::unique_ptr<RunningProgram> PipeWireSession::startSessionManager(const std::string& bus) {
    // env applies the bus assignment, and sh's exec replaces the shell, so the process held by
    // RunningProgram becomes WirePlumber itself.
    auto wireplumber = std::make_unique<RunningProgram>(std::vector<std::string>{
        "/usr/bin/env", bus, "/bin/sh", "-c", "exec wireplumber >" + (environment_.root() / "wp2.log").string() + " 2>&1"});
    const bool up = waitUntil([&] {
        std::string output;
        return run({"pw-metadata", "-n", "default"}, &output) == 0 && output.find("default.audio.sink") != std::string::npos;
    }, std::chrono::seconds(10));
    // On timeout the RunningProgram is destroyed here and null is returned.
    return up ? std::move(wireplumber) : nullptr;
}

int PipeWireSession::run(const std::vector<std::string>& arguments, std::string* output) const {
    std::vector<std::string> command = arguments;
    // Only the tool name gets the prefix, so {"pw-cli", "info"} runs "/usr/bin/pw-cli" whatever
    // PATH holds.
    if (!command.empty()) command[0] = "/usr/bin/" + command[0];
    return runProgram(command, output, std::chrono::seconds(10));
}

nlohmann::json PipeWireSession::dump() const {
    std::string output;
    if (run({"pw-dump", "--no-colors"}, &output) != 0) return nlohmann::json::array();
    // Parsing without exceptions gives a discarded value on bad output. That value is not an
    // array, so the result is an empty array.
    auto parsed = nlohmann::json::parse(output, nullptr, false);
    return parsed.is_array() ? parsed : nlohmann::json::array();
}

nlohmann::json PipeWireSession::node(const std::string& name) const {
    // The first Node whose info.props node.name equals the name wins.
    for (auto& object : dump())
        if (object.value("type", "") == "PipeWire:Interface:Node" && object.contains("info") &&
            object["info"]["props"].value("node.name", "") == name)
            return object;
    return nullptr;
}

std::optional<std::uint32_t> PipeWireSession::nodeId(const std::string& name) const {
    const auto found = node(name);
    if (found.is_null()) return std::nullopt;
    return found["id"].get<std::uint32_t>();
}

// pw-dump leaves out metadata objects that clients export, so this asks pw-metadata, which prints
// one "update: id:N key:'K' value:'V' type:'T'" line a property.
std::optional<nlohmann::json> PipeWireSession::metadataValue(const std::string& metadata, std::uint32_t subject,
                                                             const std::string& key) const {
    std::string output;
    if (run({"pw-metadata", "-n", metadata}, &output) != 0) return std::nullopt;
    // The value group is greedy, so quotes inside a value stay in it up to the final "' type:'".
    // The regex is compiled once.
    static const std::regex kLine(R"(update: id:(\d+) key:'([^']*)' value:'(.*)' type:'([^']*)')");
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // The first line matching both subject and key decides the result.
        if (!std::regex_match(line, match, kLine) || std::stoul(match[1]) != subject || match[2] != key) continue;
        // Values of other types come back as JSON strings. A JSON value is parsed, so
        // value:'{"name":"x"}' gives the object {"name":"x"}, and an unparsable one gives nullopt.
        if (match[4] != "Spa:String:JSON") return nlohmann::json(match[3].str());
        auto value = nlohmann::json::parse(match[3].str(), nullptr, false);
        return value.is_discarded() ? std::nullopt : std::optional<nlohmann::json>(value);
    }
    return std::nullopt;
}

nlohmann::json PipeWireSession::propsParams(const std::string& name, const std::string& prefix) const {
    nlohmann::json merged = nlohmann::json::object();
    const auto found = node(name);
    if (found.is_null() || !found["info"]["params"].contains("Props")) return merged;
    for (const auto& props : found["info"]["params"]["Props"]) {
        if (!props.contains("params") || !props["params"].is_array()) continue;
        const auto& pairs = props["params"];
        // The params array alternates key and value, and i + 1 guards an unpaired last element.
        // With ["korvane.gain", -6, "x", 1] and prefix "korvane.", the result is {"korvane.gain":
        // -6}. A later Props object overwrites an earlier one's key.
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
            if (pairs[i].is_string() && pairs[i].get<std::string>().starts_with(prefix))
                merged[pairs[i].get<std::string>()] = pairs[i + 1];
    }
    return merged;
}

bool PipeWireSession::setProps(std::uint32_t node, const std::string& pod) const {
    return run({"pw-cli", "set-param", std::to_string(node), "Props", pod}) == 0;
}

bool PipeWireSession::addNullSink(const std::string& name, const std::string& description,
                                  const std::string& extra) const {
    // object.linger keeps the node after pw-cli exits. The text in `extra` is spliced inside the
    // braces unquoted.
    return run({"pw-cli", "create-node", "adapter",
                "{ factory.name=support.null-audio-sink node.name=" + name + " node.description=\"" + description +
                    "\" media.class=Audio/Sink object.linger=true audio.position=[FL FR] " + extra + " }"}) == 0;
}

std::vector<std::string> PipeWireSession::pulseServerCommand() {
    const auto directory = environment_.runtimeDirectory() / "pulse";
    std::filesystem::create_directory(directory);
    // Owner-only access (0700). create_directory above does not fail when the directory already
    // exists.
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    return {"/usr/bin/pipewire-pulse"};
}

std::string PipeWireSession::defaultSinkName() const {
    const auto value = metadataValue("default", 0, "default.audio.sink");
    return value && value->is_object() && value->contains("name") && (*value)["name"].is_string()
               ? (*value)["name"].get<std::string>()
               : "";
}

std::uintmax_t PipeWireSession::logMark() const {
    std::error_code error;
    // A missing log gives mark 0 instead of throwing.
    const auto size = std::filesystem::file_size(environment_.root() / "session.log", error);
    return error ? 0 : size;
}

std::set<std::string> PipeWireSession::tooSlowSince(std::uintmax_t mark) const {
    const std::string log = readFile(environment_.root() / "session.log");
    // For "] (korvane-sink-42) client too slow!" the capture is "korvane-sink": the greedy group
    // stops before the last "-digits".
    static const std::regex kReport(R"(\] \((.+)-\d+\) client too slow!)");
    std::set<std::string> nodes;
    // A mark past the log's end is clamped, giving an empty result.
    std::istringstream lines(log.substr(std::min<std::size_t>(mark, log.size())));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, kReport)) nodes.insert(match[1]);
    }
    return nodes;
}

void onDataThread(pw_context* context, void (*call)()) {
    // A blocking invoke returns early when its wait for the answer is interrupted (a signal, such
    // as a child's SIGCHLD): the call is waited for on its own.
    struct Call {
        void (*function)();
        std::atomic<bool> done{false};
    } pending{call};
    // The invoke blocks, but completion is judged by `done`, since the blocking wait can return
    // before the call has run.
    pw_loop_invoke(pw_data_loop_get_loop(pw_context_get_data_loop(context)),
                   [](spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
                       auto* self = static_cast<Call*>(data);
                       self->function();
                       // Release pairs with the acquire below, so the function's effects are
                       // visible once `done` reads true.
                       self->done.store(true, std::memory_order_release);
                       return 0;
                   },
                   0, nullptr, 0, true, &pending);
    // Up to 10 s; if the call has still not run, the process aborts.
    if (!waitUntil([&] { return pending.done.load(std::memory_order_acquire); }, std::chrono::seconds(10)))
        std::abort();  // the data thread never ran it: a test must not go on with it pending
}

}  // namespace korvane::test
