/*
 * Tests the Linux side of the platform layer that treats ".app" folders as application bundles:
 * finding a bundle from its program's path, reading its Info.json and chosen program, describing
 * the operating system, listing running processes by bundle identifier, and launching a bundle.
 * Most tests build throw-away bundles under a TestEnvironment root with makeBundle. They run
 * copies of a probe program from those bundles as ChildProcess children and compare what the
 * platform functions report against the known pids, paths and statuses. The helpers pidsOf and
 * applicationWithPid downcast listed RunningApplication objects to LinuxRunningApplication to
 * reach their pids, and launch turns the asynchronous openApplication completion into a blocking
 * result.
 */
#include "platform/bundle.h"
#include "platform/linux_application_services.h"
#include "platform/running_processes.h"
#include "platform/wording.h"
#include "tests/support/bundle_fixture.h"
#include "tests/support/test_environment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace platform {
namespace {

namespace fs = std::filesystem;
using korvane::test::ChildProcess;
using korvane::test::infoJson;
using korvane::test::makeBundle;
using korvane::test::waitUntil;
using korvane::test::writeFile;

// Returns the pids in the same order as the list, so tests can compare whole lists against the
// order in which they started children; the reference dynamic_cast throws std::bad_cast if an
// entry is not a LinuxRunningApplication.
std::vector<pid_t> pidsOf(const std::vector<std::shared_ptr<RunningApplication>>& applications) {
    std::vector<pid_t> pids;
    for (const auto& application : applications) {
        pids.push_back(dynamic_cast<const LinuxRunningApplication&>(*application).pid());
    }
    return pids;
}

// Picks, among the applications currently listed under identifier, the one running as pid; nullptr
// when none matches, which tests use both to find a fresh process and to see that one is gone.
std::shared_ptr<RunningApplication> applicationWithPid(const std::string& identifier, pid_t pid) {
    for (auto& application : runningApplicationsWithIdentifier(identifier)) {
        if (dynamic_cast<const LinuxRunningApplication&>(*application).pid() == pid) return application;
    }
    return nullptr;
}

// Every bundle identifier in a test is unique, so processes of other tests never match.
std::string uniqueIdentifier(const std::string& name) {
    // For example, "router" in process 1234 gives "test.korvane.router.1234", so test processes
    // running side by side never share an identifier either.
    return "test.korvane." + name + "." + std::to_string(::getpid());
}

// A path yields a bundle only when its last three parts are Contents, MacOS and a program name and
// the folder above ends in ".app" with something before it; nested bundles give the innermost one,
// "Contents" must match case exactly, and a program in a sub-folder of MacOS, a trailing slash or
// no folder above Contents give nothing.
TEST(BundleLayout, OnlyAProgramDirectlyInContentsMacOSOfADotAppFolder) {
    struct Case {
        const char* executable;
        std::optional<fs::path> bundle;
    };
    const Case cases[] = {
        {"/opt/k/KORVANE.app/Contents/MacOS/KORVANE", fs::path("/opt/k/KORVANE.app")},
        {"/a/KORVANE.app/Contents/Helpers/KORVANE Routing.app/Contents/MacOS/KORVANE Routing",
         fs::path("/a/KORVANE.app/Contents/Helpers/KORVANE Routing.app")},
        {"/KORVANE.app/Contents/MacOS/x", fs::path("/KORVANE.app")},
        {"/opt/k/KORVANE.app/Contents/MacOS/sub/KORVANE", std::nullopt},
        {"/opt/k/KORVANE.app/Contents/MacOS/", std::nullopt},
        {"/opt/k/KORVANE/Contents/MacOS/KORVANE", std::nullopt},
        {"/opt/k/.app/Contents/MacOS/KORVANE", std::nullopt},
        {"/opt/k/KORVANE.app/contents/MacOS/KORVANE", std::nullopt},
        {"/usr/bin/korvane", std::nullopt},
        {"Contents/MacOS/KORVANE", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle::bundleOfExecutable(c.executable), c.bundle) << c.executable;
}

// Only string values survive, including empty and non-ASCII ones; a file that is missing,
// malformed, not an object, not valid UTF-8, larger than kMaximumInfoBytes, a link, a directory or
// a FIFO makes the whole read give nullopt rather than a partial result.
TEST(BundleInfo, KeepsTextValuesAndRefusesHostileFiles) {
    korvane::test::TestEnvironment environment;
    const fs::path bundle = environment.root() / "B.app";
    const fs::path info = bundle / "Contents" / "Info.json";
    fs::create_directories(info.parent_path());
    // With padding of kMaximumInfoBytes spaces, "{}" plus padding.substr(2) is exactly
    // kMaximumInfoBytes bytes and parses to an empty object, while "{}" plus padding.substr(1) is
    // one byte more and is refused; with a limit of 4096 that is 4096 against 4097 bytes.
    const std::string padding(bundle::kMaximumInfoBytes, ' ');
    struct Case {
        const char* name;
        std::function<void()> make;
        std::optional<BundleInfo> expected;
    };
    const Case cases[] = {
        {"plain", [&] { writeFile(info, R"({"CFBundleIdentifier": "a.b", "CFBundleVersion": "7"})"); },
         BundleInfo{{"CFBundleIdentifier", "a.b"}, {"CFBundleVersion", "7"}}},
        {"non-text values dropped",
         [&] { writeFile(info, R"({"a": 1, "b": true, "c": null, "d": ["x"], "e": {"f": "g"}, "h": "", "i": "ü"})"); },
         BundleInfo{{"h", ""}, {"i", "ü"}}},
        {"missing", [&] { fs::remove(info); }, std::nullopt},
        {"not JSON", [&] { writeFile(info, R"({"CFBundleIdentifier": "a.b")"); }, std::nullopt},
        {"not an object", [&] { writeFile(info, R"(["CFBundleIdentifier", "a.b"])"); }, std::nullopt},
        {"invalid UTF-8", [&] { writeFile(info, "{\"a\": \"\xff\"}"); }, std::nullopt},
        {"exactly the limit", [&] { writeFile(info, "{}" + padding.substr(2)); }, BundleInfo{}},
        {"one byte over the limit", [&] { writeFile(info, "{}" + padding.substr(1)); }, std::nullopt},
        {"a link to a good file",
         [&] {
             writeFile(environment.root() / "elsewhere.json", R"({"CFBundleIdentifier": "a.b"})");
             fs::remove(info);
             fs::create_symlink(environment.root() / "elsewhere.json", info);
         },
         std::nullopt},
        {"a directory",
         [&] {
             fs::remove(info);
             fs::create_directory(info);
         },
         std::nullopt},
        {"a FIFO does not hang the reader",
         [&] {
             fs::remove(info);
             // The FIFO has no writer, so a reader that blocked on opening or reading it would
             // hang the whole test instead of returning nullopt.
             ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0);
         },
         std::nullopt},
    };
    // Cases run in order on the same Info.json path, and each make step first replaces or removes
    // whatever the previous case left there, down to the empty directory before the FIFO.
    for (const auto& c : cases) {
        c.make();
        EXPECT_EQ(bundle::readBundleInfo(bundle), c.expected) << c.name;
    }
}

// A string CFBundleExecutable names the program inside Contents/MacOS even when that file is
// absent; without a usable key the single program is chosen, and two programs or none give
// nothing; a name leaving MacOS, an absolute path, ".." or an empty name is refused outright
// instead of falling back, while a non-string value counts as no key.
TEST(BundleExecutable, NamedProgramOrTheOnlyOneNeverOutsideTheBundle) {
    korvane::test::TestEnvironment environment;
    const fs::path bundle = environment.root() / "B.app";
    const fs::path macOS = bundle / "Contents" / "MacOS";
    fs::create_directories(macOS);
    struct Case {
        const char* name;
        std::optional<std::string> info;
        std::vector<std::string> programs;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"named", R"({"CFBundleExecutable": "Run"})", {"Run", "Other"}, macOS / "Run"},
        {"named but absent: still that path", R"({"CFBundleExecutable": "Run"})", {}, macOS / "Run"},
        {"no key, one program", R"({"CFBundleIdentifier": "x"})", {"Only"}, macOS / "Only"},
        {"no Info.json, one program", std::nullopt, {"Only"}, macOS / "Only"},
        {"no key, two programs", R"({})", {"One", "Two"}, std::nullopt},
        {"no key, no program", R"({})", {}, std::nullopt},
        {"a path out of the bundle", R"({"CFBundleExecutable": "../../../bin/sh"})", {"Only"}, std::nullopt},
        {"an absolute path", R"({"CFBundleExecutable": "/bin/sh"})", {"Only"}, std::nullopt},
        {"dot dot", R"({"CFBundleExecutable": ".."})", {"Only"}, std::nullopt},
        {"empty", R"({"CFBundleExecutable": ""})", {"Only"}, std::nullopt},
        {"not text: the only program", R"({"CFBundleExecutable": 5})", {"Only"}, macOS / "Only"},
    };
    for (const auto& c : cases) {
        // MacOS and Info.json are rebuilt from nothing for each case, since all cases share one
        // bundle and a leftover program would change the one-program fallback.
        fs::remove_all(macOS);
        fs::create_directories(macOS);
        fs::remove(bundle / "Contents" / "Info.json");
        if (c.info) writeFile(bundle / "Contents" / "Info.json", *c.info);
        for (const auto& program : c.programs) writeFile(macOS / program, "");
        EXPECT_EQ(bundle::bundleExecutable(bundle), c.expected) << c.name;
    }
}

// The line is "<name> · <kernel name> <release> <machine>", where name is PRETTY_NAME, else NAME
// followed by VERSION when present, else "Linux"; keys must match exactly, quotes and backslash
// escapes are undone, a trailing carriage return is dropped, control characters such as the tab
// and the escape byte are removed, and an empty PRETTY_NAME falls through to NAME.
TEST(OperatingSystemVersion, OneTidyLineFromOsReleaseAndTheKernel) {
    struct Case {
        const char* osRelease;
        const char* expected;
    };
    const std::string longName(300, 'x');
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12 (bookworm) · Linux 6.1.0-18-amd64 x86_64"},
        {"PRETTY_NAME='Single quoted'\n", "Single quoted · Linux 6.1.0-18-amd64 x86_64"},
        {"PRETTY_NAME=Bare\r\n", "Bare · Linux 6.1.0-18-amd64 x86_64"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\" · Linux 6.1.0-18-amd64 x86_64"},
        {"NAME=Arch\nVERSION=rolling\n", "Arch rolling · Linux 6.1.0-18-amd64 x86_64"},
        {"NAME=Arch\n", "Arch · Linux 6.1.0-18-amd64 x86_64"},
        {"XPRETTY_NAME=\"No\"\nPRETTY_NAMES=\"No\"\n", "Linux · Linux 6.1.0-18-amd64 x86_64"},
        {"", "Linux · Linux 6.1.0-18-amd64 x86_64"},
        {"PRETTY_NAME=\"Tab\there\x1b[31m\"\n", "Tabhere[31m · Linux 6.1.0-18-amd64 x86_64"},
        {"PRETTY_NAME=\"\"\nNAME=Fallback\n", "Fallback · Linux 6.1.0-18-amd64 x86_64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeOperatingSystem(c.osRelease, "Linux", "6.1.0-18-amd64", "x86_64"), c.expected) << c.osRelease;
    }
    const std::string long120 = std::string(120, 'x');
    // With empty kernel parts only the name is left, and a 300-character name is cut to its first
    // 120 characters followed by an ellipsis.
    EXPECT_EQ(describeOperatingSystem("PRETTY_NAME=" + longName, "", "", ""), long120 + "…");
    // A cut never splits a UTF-8 sequence.
    const std::string cut = describeOperatingSystem("PRETTY_NAME=x" + std::string(118, 'a') + "ää", "", "", "");
    // "x" plus 118 letters is 119 bytes and each "ä" takes two, so a cut at 120 bytes would fall
    // inside the first "ä"; the text is instead cut back to 119 bytes before the ellipsis.
    EXPECT_EQ(cut, "x" + std::string(118, 'a') + "…");
    // With nothing at all the name falls back to "Linux" and no separator or kernel part is added.
    EXPECT_EQ(describeOperatingSystem("", "", "", ""), "Linux");
}

// Checks the live result stays on one line and carries the kernel part; while the desktop wording
// is in effect, the same call must also end with the audio system.
TEST(OperatingSystemVersion, TheRealSystemGivesOneLine) {
    const std::string text = LinuxApplicationServices().operatingSystemVersion();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(" · Linux "), std::string::npos) << text;
    platform::ScopedWording desktop(platform::kLinuxDesktopWording);
    EXPECT_TRUE(LinuxApplicationServices().operatingSystemVersion().ends_with(" · audio: PipeWire")) << "and its audio system";
}

// The probe, asked to "describe", prints JSON with its bundle and Info.json; in the three bundle
// cases the bundle is the canonical folder whether the probe was started directly, through a link
// in bin/ or through a linked parent folder, and a copy outside any bundle reports null for both.
TEST(MainBundle, FoundFromTheResolvedExecutable) {
    korvane::test::TestEnvironment environment;
    const auto app = makeBundle(environment.root() / "lib", "KORVANE", "KORVANE", infoJson("audio.ravlin.korvane", "KORVANE"));
    // canonical resolves any links along the path, matching a bundle found from the resolved
    // executable rather than from the path the probe was started with.
    const fs::path realBundle = fs::canonical(app.location);
    fs::create_directories(environment.root() / "bin");
    fs::create_symlink(app.executable, environment.root() / "bin" / "korvane");
    fs::create_directory_symlink(environment.root() / "lib", environment.root() / "linked-lib");
    const fs::path loose = environment.root() / "loose-probe";
    fs::copy_file(korvane::test::applicationProbe(), loose);

    struct Case {
        const char* name;
        fs::path started;
        nlohmann::json bundle;
        nlohmann::json info;
    };
    const nlohmann::json info = {{"CFBundleIdentifier", "audio.ravlin.korvane"},
                                 {"CFBundleExecutable", "KORVANE"},
                                 {"CFBundleShortVersionString", "1.2.3"},
                                 {"CFBundleVersion", "42"}};
    const Case cases[] = {
        {"the bundle's program", app.executable, realBundle.string(), info},
        {"a link to it in bin/", environment.root() / "bin" / "korvane", realBundle.string(), info},
        {"through a linked folder", environment.root() / "linked-lib" / "KORVANE.app" / "Contents" / "MacOS" / "KORVANE",
         realBundle.string(), info},
        {"outside any bundle", loose, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        ChildProcess probe(c.started, {"describe"}, false);
        const auto out = nlohmann::json::parse(probe.readAllAndReap(), nullptr, false);
        EXPECT_EQ(out["bundle"], c.bundle) << c.name;
        EXPECT_EQ(out["info"], c.info) << c.name;
    }
}

TEST(RunningApplications, FoundByIdentifierWithTheirBundles) {
    korvane::test::TestEnvironment environment;
    const std::string routerId = uniqueIdentifier("router");
    const std::string otherId = uniqueIdentifier("other");
    const auto router = makeBundle(environment.root(), "KORVANE Routing", "KORVANE Routing", infoJson(routerId, "KORVANE Routing"));
    const auto copy = makeBundle(environment.root() / "copy", "KORVANE Routing", "KORVANE Routing", infoJson(routerId, "KORVANE Routing"));
    const auto other = makeBundle(environment.root(), "Other", "Other", infoJson(otherId, "Other"));
    // Carries the identifier only through a link, which is refused.
    const auto linked = makeBundle(environment.root(), "Linked", "Linked", std::nullopt);
    fs::create_symlink(router.location / "Contents" / "Info.json", linked.location / "Contents" / "Info.json");
    // The probe in a sub-folder of MacOS is not the bundle's program.
    fs::create_directories(router.location / "Contents" / "MacOS" / "sub");
    fs::copy_file(router.executable, router.location / "Contents" / "MacOS" / "sub" / "nested");

    // Every child starts before the listing is taken, so all six exist when it runs.
    ChildProcess first(router.executable, {});
    ChildProcess second(router.executable, {});
    ChildProcess fromCopy(copy.executable, {});
    ChildProcess fromOther(other.executable, {});
    ChildProcess fromLinked(linked.executable, {});
    ChildProcess nested(router.location / "Contents" / "MacOS" / "sub" / "nested", {});

    const auto routers = runningApplicationsWithIdentifier(routerId);
    EXPECT_EQ(pidsOf(routers), (std::vector<pid_t>{first.pid(), second.pid(), fromCopy.pid()}));
    const fs::path real = fs::canonical(router.location);
    EXPECT_EQ(routers.at(0)->bundleLocation(), real);
    EXPECT_EQ(routers.at(1)->bundleLocation(), real);
    EXPECT_EQ(routers.at(2)->bundleLocation(), fs::canonical(copy.location));
    EXPECT_EQ(pidsOf(runningApplicationsWithIdentifier(otherId)), std::vector<pid_t>{fromOther.pid()});
    EXPECT_TRUE(runningApplicationsWithIdentifier(uniqueIdentifier("nobody")).empty());
    EXPECT_TRUE(runningApplicationsWithIdentifier("").empty());
    for (const auto& application : routers) EXPECT_FALSE(application->isTerminated());
}

// The process keeps running after its program file is removed and must still be listed under its
// bundle's identifier.
TEST(RunningApplications, AProgramDeletedWhileRunningIsStillFound) {
    korvane::test::TestEnvironment environment;
    const std::string id = uniqueIdentifier("deleted");
    const auto app = makeBundle(environment.root(), "Deleted", "Deleted", infoJson(id, "Deleted"));
    ChildProcess running(app.executable, {});
    // An update replaces the program under the running process.
    fs::remove(app.executable);
    EXPECT_EQ(pidsOf(runningApplicationsWithIdentifier(id)), std::vector<pid_t>{running.pid()});
    // A file really called "... (deleted)" keeps its name.
    const auto odd = makeBundle(environment.root(), "Odd", "Odd (deleted)", infoJson(id, "Odd (deleted)"));
    ChildProcess oddRunning(odd.executable, {});
    // A program whose real name ends in " (deleted)" must come back with that name intact, so the
    // text alone cannot be taken as the mark of a removed program.
    EXPECT_EQ(processExecutable(oddRunning.pid()), odd.executable);
}

// Runs a second copy of the probe under another user id, which needs root, and expects only the
// copy running as this user to be listed.
TEST(RunningApplications, AnotherUsersProcessIsNotListed) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    korvane::test::TestEnvironment environment;
    const std::string id = uniqueIdentifier("user");
    const auto app = makeBundle(environment.root(), "User", "User", infoJson(id, "User"));
    ChildProcess mine(app.executable, {});
    ChildProcess theirs(app.executable, {"--uid", "65534"});
    EXPECT_EQ(pidsOf(runningApplicationsWithIdentifier(id)), std::vector<pid_t>{mine.pid()});
}

// terminate asks rather than forces: the first probe dies from SIGTERM, one that takes 300 ms
// still exits on its own, and one that ignores the signal keeps running.
TEST(RunningApplications, TerminateAsksPolitelyAndTheTerminatedStateFollows) {
    korvane::test::TestEnvironment environment;
    const std::string id = uniqueIdentifier("terminate");
    const auto app = makeBundle(environment.root(), "T", "T", infoJson(id, "T"));
    ChildProcess quits(app.executable, {});
    ChildProcess quitsLater(app.executable, {"--term-delay-ms", "300"});
    ChildProcess refuses(app.executable, {"--ignore-term"});
    auto applications = runningApplicationsWithIdentifier(id);
    ASSERT_EQ(pidsOf(applications), (std::vector<pid_t>{quits.pid(), quitsLater.pid(), refuses.pid()}));
    for (auto& application : applications) application->terminate();
    // Ended but not yet reaped by its parent (this test) counts as terminated.
    EXPECT_TRUE(waitUntil([&] { return applications[0]->isTerminated(); }));
    EXPECT_TRUE(waitUntil([&] { return applications[1]->isTerminated(); }));
    // reap returns the wait status, read here with the standard macros: the first probe was ended
    // by SIGTERM, the delayed one exited normally.
    EXPECT_EQ(WTERMSIG(quits.reap()), SIGTERM);
    EXPECT_TRUE(WIFEXITED(quitsLater.reap()));
    EXPECT_TRUE(applications[0]->isTerminated());
    EXPECT_FALSE(applications[2]->isTerminated());
    // A second request to an ended process is harmless.
    applications[0]->terminate();
    // After the two ended and were reaped, a fresh listing holds only the probe that ignored the
    // request.
    EXPECT_EQ(pidsOf(runningApplicationsWithIdentifier(id)), std::vector<pid_t>{refuses.pid()});
}

// Starts `program` as a child with exactly the process id `pid` (needs privilege); -1 when the
// id is taken or the kernel refuses.
pid_t startWithPid(const fs::path& program, pid_t pid) {
    // clone3 with set_tid asks the kernel for the listed pid, set_tid_size of 1 names one pid
    // level, and exit_signal SIGCHLD lets the parent wait for the child as usual.
    std::string path = program.string();
    char* const argv[] = {path.data(), nullptr};
    pid_t wanted = pid;
    clone_args arguments{};
    arguments.exit_signal = SIGCHLD;
    arguments.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    arguments.set_tid_size = 1;
    const long child = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    // In the child, exec replaces this process with program; _exit with 127 ends it without
    // running this process's cleanup when exec fails.
    if (child == 0) {
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    // On failure the syscall gives -1 with errno set, which the caller prints; otherwise this is
    // the new child's pid.
    return pid_t(child);
}

// A RunningApplication that has seen its process end must keep reporting terminated and must not
// signal a new process that later receives the same pid.
TEST(RunningApplications, ATerminatedApplicationStaysTerminatedWhenItsIdIsReused) {
    korvane::test::TestEnvironment environment;
    const std::string id = uniqueIdentifier("reuse");
    const auto app = makeBundle(environment.root(), "Reuse", "Reuse", infoJson(id, "Reuse"));
    pid_t pid;
    std::shared_ptr<RunningApplication> old;
    {
        ChildProcess first(app.executable, {});
        pid = first.pid();
        old = applicationWithPid(id, pid);
        ASSERT_TRUE(old);
        ::kill(pid, SIGKILL);
        // Reaping frees the pid, so startWithPid can ask for the very same one below.
        first.reap();
    }
    ASSERT_TRUE(old->isTerminated());
    // The same program again, under the same id.
    const pid_t again = startWithPid(app.executable, pid);
    if (again < 0) GTEST_SKIP() << "cannot choose a process id here: " << std::strerror(errno);
    ASSERT_EQ(again, pid);
    // The new child is listed only once it has executed the bundle's program, so the old handle is
    // checked after that.
    ASSERT_TRUE(waitUntil([&] { return applicationWithPid(id, pid) != nullptr; }));
    EXPECT_TRUE(old->isTerminated());
    old->terminate();
    // The new process got no signal: it is still there to be found, and ends only by SIGKILL here.
    EXPECT_TRUE(applicationWithPid(id, pid));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The probe without options quits on SIGTERM, as in the terminate test, so a signal from
    // old->terminate would show here as SIGTERM instead of SIGKILL.
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Snapshot of one openApplication completion: the error text or nullopt on success, the id of the
// thread that ran the callback, and how many times it ran.
struct LaunchResult {
    std::optional<std::string> error;
    std::thread::id thread;
    int calls = 0;
};

// Launches `bundle` and waits for the completion; fails loudly after 10 s.
LaunchResult launch(const fs::path& bundle) {
    // Both are shared with the callback so they stay alive however late it runs, even after this
    // function has returned.
    auto result = std::make_shared<LaunchResult>();
    auto done = std::make_shared<std::promise<void>>();
    LinuxApplicationServices().openApplication(bundle, [result, done](std::optional<std::string> error) {
        result->error = std::move(error);
        result->thread = std::this_thread::get_id();
        // Only the first call fulfils the promise, since a second set_value on a std::promise
        // throws; later calls still raise calls.
        if (++result->calls == 1) done->set_value();
    });
    // A completion that never comes fails this expectation after 10 seconds instead of hanging the
    // run.
    EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << bundle;
    // A second call would arrive soon after the first; none may.
    return *result;
}

// waitpid with -1 and WNOHANG fails with ECHILD only when this process has no child at all, so any
// other outcome means a child, running or ended and not yet waited for, was still present.
bool hasChildren() {
    errno = 0;
    return !(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

// The launched program must be neither this process's child nor in its session, must not lead a
// session, and must start with /dev/null streams, root as working directory, no blocked or ignored
// signals and no inherited descriptor, though the caller sets up all three beforehand.
TEST(OpenApplication, StartsADetachedProcessThatLeavesNoZombie) {
    korvane::test::TestEnvironment environment;
    const std::string id = uniqueIdentifier("launch");
    const auto app = makeBundle(environment.root(), "Launch", "Launch", infoJson(id, "Launch"));
    const fs::path report = environment.root() / "report.json";
    // The probe writes a JSON report of its own process state to the file this variable names.
    environment.set("KORVANE_PROBE_REPORT", report.string());
    // What a launch must not pass on: a blocked and an ignored signal, an open descriptor.
    sigset_t blocked;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const auto previousPipe = ::signal(SIGPIPE, SIG_IGN);
    const int inherited = ::open("/dev/zero", O_RDONLY);  // without close-on-exec

    // The blocked signal, ignored signal and open descriptor are undone right after the launch so
    // they do not reach later tests.
    const auto result = launch(app.location);
    ::close(inherited);
    ::signal(SIGPIPE, previousPipe);
    ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);

    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.calls, 1);
    EXPECT_NE(result.thread, std::this_thread::get_id());
    // No child left means the launch left neither a zombie nor an unreaped helper process behind.
    EXPECT_FALSE(hasChildren());

    ASSERT_TRUE(waitUntil([&] { return fs::exists(report); }));
    std::ifstream in(report);
    const auto started = nlohmann::json::parse(in);
    // A different parent and a different session show the program was detached from this test
    // process.
    EXPECT_NE(started["ppid"], ::getpid());
    EXPECT_NE(started["sid"], ::getsid(0));
    EXPECT_NE(started["sid"], started["pid"]) << "a session leader could acquire a terminal";
    EXPECT_EQ(started["streams"], nlohmann::json({"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_EQ(started["otherDescriptors"].size(), 1u) << started["otherDescriptors"] << " (one is the listing's own)";
    EXPECT_EQ(started["cwd"], "/");
    EXPECT_EQ(started["blockedSignals"], 0);
    EXPECT_EQ(started["ignoredSignals"], 0);

    // The reported pid must be listed under the bundle's identifier with the canonical bundle
    // path, tying the launch to the running-applications lookup.
    auto running = applicationWithPid(id, started["pid"].get<pid_t>());
    ASSERT_TRUE(running);
    EXPECT_EQ(running->bundleLocation(), fs::canonical(app.location));
    running->terminate();
    EXPECT_TRUE(waitUntil([&] { return running->isTerminated(); }));
}

// Four launches on separate threads call openApplication at the same time; each must complete once
// without error, leave no child, and show up as one of four listed processes.
TEST(OpenApplication, SeveralLaunchesAtOnceEachCompleteOnce) {
    korvane::test::TestEnvironment environment;
    const std::string id = uniqueIdentifier("many");
    const auto app = makeBundle(environment.root(), "Many", "Many", infoJson(id, "Many"));
    std::vector<std::future<LaunchResult>> launches;
    // Each task captures app by reference, which stays valid because every future is waited on
    // below before app goes out of scope.
    for (int i = 0; i < 4; ++i) launches.push_back(std::async(std::launch::async, [&] { return launch(app.location); }));
    for (auto& result : launches) EXPECT_EQ(result.get().error, std::nullopt);
    EXPECT_FALSE(hasChildren());
    ASSERT_TRUE(waitUntil([&] { return runningApplicationsWithIdentifier(id).size() == 4; }));
    for (auto& running : runningApplicationsWithIdentifier(id)) {
        running->terminate();
        EXPECT_TRUE(waitUntil([&] { return running->isTerminated(); }));
    }
}

// Each failure arrives as the system's text for the error that stopped the start, or a sentence
// from the bundle layer when no program can be chosen, delivered once on a thread other than the
// caller's with no child left over.
TEST(OpenApplication, AProgramThatCannotStartIsReportedOnAnotherThread) {
    korvane::test::TestEnvironment environment;
    const fs::path root = environment.root();
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        std::string error;
    };
    const Case cases[] = {
        {"no bundle", [&] { return root / "Absent.app"; }, "No such file or directory"},
        {"named program missing",
         [&] {
             // The bundle's program is called Present but Info.json names Absent, so the named
             // path is used and found missing.
             const auto app = makeBundle(root, "Missing", "Present", infoJson("x", "Absent"));
             return app.location;
         },
         "No such file or directory"},
        {"not executable",
         [&] {
             const auto app = makeBundle(root, "Plain", "Plain", infoJson("x", "Plain"));
             fs::permissions(app.executable, fs::perms::owner_read | fs::perms::owner_write);
             return app.location;
         },
         "Permission denied"},
        {"a directory as program",
         [&] {
             const auto app = makeBundle(root, "Folder", "Folder", infoJson("x", "Sub"));
             // Info.json names Sub, which is a directory inside MacOS, and starting it fails with
             // permission denied.
             fs::create_directory(app.location / "Contents" / "MacOS" / "Sub");
             return app.location;
         },
         "Permission denied"},
        {"not a program at all",
         [&] {
             const auto app = makeBundle(root, "Text", "Text", infoJson("x", "Text"));
             writeFile(app.executable, "just words\n");
             return app.location;
         },
         "Exec format error"},
        {"a script whose interpreter is missing",
         [&] {
             const auto app = makeBundle(root, "Script", "Script", infoJson("x", "Script"));
             // The file exists but its interpreter line names a path that does not, so the start
             // reports no such file.
             writeFile(app.executable, "#!/nonexistent/interpreter\n");
             return app.location;
         },
         "No such file or directory"},
        {"no program named and two present",
         [&] {
             // Info.json names no program, and with One and Two both in MacOS the one-program
             // fallback has no single choice.
             const auto app = makeBundle(root, "Two", "One", R"({"CFBundleIdentifier": "x"})");
             fs::copy_file(app.executable, app.location / "Contents" / "MacOS" / "Two");
             return app.location;
         },
         "The application bundle names no program to start."},
    };
    for (const auto& c : cases) {
        const auto result = launch(c.make());
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.calls, 1) << c.name;
        EXPECT_NE(result.thread, std::this_thread::get_id()) << c.name;
        EXPECT_FALSE(hasChildren()) << c.name;
    }
}

}  // namespace
}  // namespace platform
