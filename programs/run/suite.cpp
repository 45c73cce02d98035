/*
 * Turns a TOML suite into child runs of this same program and gathers their outcomes.
 * ParseSuiteOptions reads the command line into a SuitePlan, ReadSuite makes a list of Case from
 * the file, and RunCases forks them and reaps them by polling. Reading is complete before the
 * first fork, so a mistake in the last case stops the suite before anything has run. A Case
 * carries both its command line and its result, and stays at its index in the vector, so the TAP,
 * JUnit and JSON texts keep the order of the suite file whatever order the children end in.
 */
#include "suite.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <toml++/toml.h>
#include <vector>

#include "command_line.h"
#include "input_files.h"
#include "plan.h"
#include "platform/signals.h"
#include "run_files.h"

namespace fs = std::filesystem;

namespace {

// The checks below rely on this not returning: after a failed test the code goes on to use the
// node or key as if it were present.
[[noreturn]] void SuiteUsage(const std::string& message) {
    ExitWithUsageError("virlop-run", message);
}

// The keys of a case: the long option each stands for, and the kind of value it takes.
enum class Kind { Text, Number, Flag, List, InputPath, InputList, OutputPath };
// One row ties a TOML key to its option: the name is the key as written, and ReadCase puts "--"
// before it.
struct CaseKey {
    const char* name;
    Kind kind;
};
// A key without a row here is refused. The options --dir and --report have none because StartCase
// passes both itself for each case. The cartridge is the one key that does not become an option:
// it goes last, as a plain argument.
constexpr CaseKey CaseKeys[] = {
    {"cartridge", Kind::InputPath},
    {"labels", Kind::InputPath},
    {"keys", Kind::Text},
    {"keys-file", Kind::InputPath},
    {"frames", Kind::Number},
    {"instructions", Kind::Number},
    {"until", Kind::Text},
    {"pc", Kind::Text},
    {"p", Kind::Text},
    {"sp", Kind::Text},
    {"call", Kind::Text},
    {"set", Kind::List},
    {"poke", Kind::List},
    {"memory", Kind::InputPath},
    {"no-nmi", Kind::Flag},
    {"expect-memory", Kind::List},
    {"expect-register", Kind::List},
    {"expect-cycles", Kind::List},
    {"expect-hash", Kind::Text},
    {"expect-screenshot", Kind::InputPath},
    {"screen", Kind::Text},
    {"test-rom", Kind::Flag},
    {"fail-on-unimplemented", Kind::Flag},
    {"peek", Kind::List},
    {"coverage", Kind::OutputPath},
    {"profile", Kind::OutputPath},
    {"screenshot", Kind::OutputPath},
    {"diff", Kind::OutputPath},
};

// Gives a pointer into the constant table, so it stays valid; null means the key is unknown.
const CaseKey* FindKey(const std::string& name) {
    for (const CaseKey& key : CaseKeys)
        if (name == key.name) return &key;
    return nullptr;
}

// ReadCase fills the name, arguments and directory. The result comes from FinishCase, or from
// StartCase when no child could be made; then only status and err are set.
struct Case {
    std::string name;
    std::vector<std::string> arguments; // the options, the cartridge last
    fs::path directory;
    // The result.
    int status = -1;
    // Wall time from just after the fork until the polling loop reaps the child; 0 for a case that
    // did not start.
    double seconds = 0;
    std::string out, err;
    // Null when the child left no report that parses.
    nlohmann::ordered_json report;
};

// What the suite's own options say, with the defaults that hold when one is not given.
struct SuitePlan {
    std::string path;
    // Taken from the working directory, unlike the paths inside the suite file.
    std::string directory = "virlop-run.d";
    // Empty for no JSON report, "-" for standard output in place of the TAP.
    std::string report;
    std::string junit;
    // 0 means not given; ParseSuiteOptions replaces it before returning, so RunCases gets at least
    // 1.
    int jobs = 0;
};

// Gives the "suite.toml:12" form that begins the messages about the file.
std::string LineOf(const std::string& path, const toml::source_region& where) {
    return path + ":" + std::to_string(where.begin.line);
}

// A case's options from its table and the defaults under it.
Case ReadCase(const SuitePlan& plan, const toml::table& table, const toml::table* defaults, size_t index,
              std::set<std::string>& names, std::map<std::string, std::string>& outputs) {
    // Made absolute so that the paths handed to a child do not depend on a working directory.
    fs::path base = fs::absolute(plan.path).parent_path();
    Case c;
    std::string where = LineOf(plan.path, table.source());
    const toml::node* name = table.get("name");
    if (name == nullptr || !name->is_string() || name->as_string()->get().empty())
        SuiteUsage(where + ": key name: each [[case]] needs a name (a string)");
    c.name = name->as_string()->get();
    // The set is shared by all calls for one suite, so a repeated name is found at its second use,
    // and that is the line named.
    if (!names.insert(c.name).second)
        SuiteUsage(LineOf(plan.path, name->source()) + ": key name: a second case \"" + c.name + "\"");
    // The case's own keys, then the defaults it does not set.
    std::vector<std::pair<std::string, const toml::node*>> keys;
    // The nodes are pointed to, not copied; the parsed table in ReadSuite outlives the call.
    for (const auto& [key, node] : table)
        if (key.str() != "name") keys.emplace_back(std::string(key.str()), &node);
    // A key set by the case replaces the default whole, and lists are not joined: with poke in
    // both places, only the case's pokes are passed.
    if (defaults != nullptr)
        for (const auto& [key, node] : *defaults)
            if (!table.contains(key.str())) keys.emplace_back(std::string(key.str()), &node);
    std::string cartridge;
    bool bounded = false;
    for (const auto& [key, node] : keys) {
        // The line is that of the node itself, so a bad default is reported at its place under
        // [defaults], not at the case that took it.
        std::string at = LineOf(plan.path, node->source()) + ": key " + key + ": ";
        const CaseKey* known = FindKey(key);
        if (known == nullptr) SuiteUsage(at + "no such key (the keys are the runner's long options)");
        std::string option = "--" + key;
        bool mayBeEmpty = key == "keys"; // an empty key script is a script of no keys
        // Reads one string value; for a list it is called per item, with the message still naming
        // the line of the key.
        auto text = [&at, mayBeEmpty](const toml::node& value) -> std::string {
            if (!value.is_string()) SuiteUsage(at + "takes a string");
            std::string s = value.as_string()->get();
            if (s.empty() && !mayBeEmpty) SuiteUsage(at + "needs a value, not \"\"");
            return s;
        };
        switch (known->kind) {
        case Kind::Text: c.arguments.insert(c.arguments.end(), {option, text(*node)}); break;
        case Kind::Number:
            if (!node->is_integer() || node->as_integer()->get() < 0)
                SuiteUsage(at + "takes a whole number from 0 on");
            c.arguments.insert(c.arguments.end(), {option, std::to_string(node->as_integer()->get())});
            break;
        case Kind::Flag:
            if (!node->is_boolean()) SuiteUsage(at + "takes true or false");
            // False adds nothing, which is how a case turns off a flag that the defaults turn on.
            if (node->as_boolean()->get()) c.arguments.push_back(option);
            break;
        case Kind::List:
        case Kind::InputList:
            if (node->is_string()) {
                c.arguments.insert(c.arguments.end(), {option, text(*node)});
            } else if (const toml::array* list = node->as_array()) {
                // An array becomes the option repeated: poke = ["a", "b"] gives --poke a --poke b.
                // An empty array gives no option at all, and so cancels a default list.
                for (const toml::node& item : *list)
                    c.arguments.insert(c.arguments.end(), {option, text(item)});
            } else {
                SuiteUsage(at + "takes a string or an array of strings");
            }
            break;
        case Kind::InputPath:
        case Kind::OutputPath: {
            // An absolute path replaces base under the / operator; a relative one is put after it.
            // Normalizing makes spellings compare equal in outputs: from /s, both "a.png" and
            // "x/../a.png" become /s/a.png. It works on the text alone and does not resolve links.
            std::string path = (base / text(*node)).lexically_normal().string();
            if (known->kind == Kind::OutputPath) {
                // Cases may run at the same time, so two writing one path would overwrite each
                // other. emplace keeps the first owner, whose name goes into the message. An
                // output path under [defaults] is refused too as soon as a second case inherits
                // it.
                auto [other, fresh] = outputs.emplace(path, c.name);
                if (!fresh) SuiteUsage(at + path + " is written by case \"" + other->second + "\" too");
            }
            // Held back until the loop is over, since the keys come in no order that would put it
            // last.
            if (key == "cartridge")
                cartridge = path;
            else
                c.arguments.insert(c.arguments.end(), {option, path});
            break;
        }
        }
        if (key == "frames" || key == "instructions" || key == "call" || key == "test-rom") bounded = true;
    }
    // An empty string was already refused by text, so an empty path here means that the key is
    // absent.
    if (cartridge.empty()) SuiteUsage(where + ": key cartridge: case \"" + c.name + "\" names no cartridge");
    if (!bounded)
        SuiteUsage(where + ": case \"" + c.name +
                   "\" has no bound: give frames, instructions, call or test-rom, so that it ends by itself");
    c.arguments.push_back(cartridge);
    std::string folder = c.name;
    // Slashes and dots become '_' too, so a name cannot lead out of the suite's directory. The
    // cast is needed because isalnum is undefined for negative char values.
    for (char& ch : folder)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') ch = '_';
    // Padded to three digits so that a listing sorts in suite order: index 6 gives "007", while
    // 1234 stays as it is. The number also keeps folders apart when names become alike, as "a b"
    // and "a_b" do.
    std::string number = std::to_string(index + 1);
    if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
    c.directory = fs::absolute(plan.directory) / (number + "-" + folder.substr(0, 64));
    return c;
}

// A file that cannot be read ends the program with status 1; one that reads but is wrong goes
// through SuiteUsage.
std::vector<Case> ReadSuite(const SuitePlan& plan) {
    std::string text;
    try {
        text = ReadBoundedFile(plan.path, KeyFileLimit, "a suite file");
    } catch (const InputFileError& error) {
        std::fprintf(stderr, "virlop-run: --suite: cannot read %s\n", error.line.c_str());
        std::exit(1);
    }
    toml::table root;
    try {
        root = toml::parse(text, plan.path);
    } catch (const toml::parse_error& error) {
        SuiteUsage(LineOf(plan.path, error.source()) + ": " + std::string(error.description()));
    }
    // Both point into root, which must therefore live until the cases have been read.
    const toml::table* defaults = nullptr;
    const toml::array* cases = nullptr;
    for (const auto& [key, node] : root) {
        std::string at = LineOf(plan.path, node.source()) + ": key " + std::string(key.str()) + ": ";
        if (key.str() == "defaults") {
            defaults = node.as_table();
            if (defaults == nullptr) SuiteUsage(at + "takes a table of case keys");
            if (defaults->contains("name")) SuiteUsage(at + "a default cannot give the name");
        } else if (key.str() == "case") {
            cases = node.as_array();
            // This test is what allows as_table() to be dereferenced unchecked in the loop at the
            // end.
            if (cases == nullptr || !cases->is_array_of_tables()) SuiteUsage(at + "takes [[case]] tables");
        } else {
            SuiteUsage(at + "no such key (a suite holds [defaults] and [[case]] tables)");
        }
    }
    if (cases == nullptr || cases->empty()) SuiteUsage(plan.path + ": no [[case]] in the suite");
    std::vector<Case> read;
    std::set<std::string> names;
    std::map<std::string, std::string> outputs;
    // Done after the whole root has been walked, so [defaults] applies wherever it stands in the
    // file.
    for (size_t i = 0; i < cases->size(); ++i)
        read.push_back(ReadCase(plan, *cases->get(i)->as_table(), defaults, i, names, outputs));
    return read;
}

// The file of at most limit bytes, as far as it can be read.
std::string ReadSome(const fs::path& path, size_t limit) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // A missing file reads as empty, so a case that ended before writing one needs no special
    // treatment.
    if (file == nullptr) return "";
    std::error_code error;
    uintmax_t size = fs::file_size(path, error);
    // Sized to the smaller of file and limit; a longer file is cut without notice, and a short
    // read shrinks the text to what came.
    std::string text(error ? 0 : static_cast<size_t>(std::min<uintmax_t>(size, limit)), '\0');
    size_t got = std::fread(text.data(), 1, text.size(), file);
    std::fclose(file);
    text.resize(got);
    return text;
}

// Gives the child's pid, or -1 with status and err already filled in, so that the case counts as
// failed without ever being waited for.
pid_t StartCase(const std::string& program, Case& c) {
    std::error_code error;
    fs::create_directories(c.directory, error);
    if (error) {
        c.status = 1;
        c.err =
            "virlop-run: cannot make the directory " + c.directory.string() + ": " + error.message() + "\n";
        return -1;
    }
    // A report of an earlier suite is not this case's (a case refused before it runs writes none).
    fs::remove(c.directory / "report.json", error);
    std::vector<std::string> words = {program, "--dir", c.directory.string(), "--report",
                                      (c.directory / "report.json").string()};
    words.insert(words.end(), c.arguments.begin(), c.arguments.end());
    // These pointers go into the strings of words, which must not change from here until execv.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string out = (c.directory / "stdout.txt").string(), err = (c.directory / "stderr.txt").string();
    // The argument list and file names are built before the fork, which leaves the child little
    // more than system calls to do.
    pid_t child = fork();
    if (child == 0) {
        // A case reads end of file from standard input and cannot take what was meant for the
        // suite.
        int in = open("/dev/null", O_RDONLY);
        // O_NOFOLLOW makes the open fail if the name is a symbolic link. O_CLOEXEC closes this
        // descriptor at execv, while the copies made by dup2 do not carry the flag and stay open.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        // _exit rather than exit, so that the child does not flush stdio buffers or run exit
        // handlers copied from the parent.
        if (in < 0 || o < 0 || e < 0) _exit(1);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // The signals the suite catches are the case's to take as the runner does.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        execv(argv[0], argv.data());
        // Reached only when execv fails; 127 is the status shells use for a command that cannot be
        // run.
        _exit(127);
    }
    if (child < 0) {
        c.status = 1;
        c.err = std::string("virlop-run: cannot start a case: ") + std::strerror(errno) + "\n";
    }
    return child;
}

void FinishCase(Case& c, int status, double seconds) {
    // A death by signal is given as shells give it: signal 9 becomes 137. The wait does not ask
    // for stopped children, so exit and signal are the two possibilities.
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    c.seconds = seconds;
    // At most 1 MiB each of output and errors is held in memory; the files in the case's directory
    // keep the whole.
    c.out = ReadSome(c.directory / "stdout.txt", 1 << 20);
    c.err = ReadSome(c.directory / "stderr.txt", 1 << 20);
    try {
        // An absent report reads as an empty text, and one over 64 MiB is cut; neither parses, so
        // both end up as null.
        c.report = nlohmann::ordered_json::parse(ReadSome(c.directory / "report.json", 64 << 20));
    } catch (const nlohmann::json::exception&) {
        c.report = nullptr;
    }
}

// Runs the cases, at most jobs at once; gives the signal that ended the suite (0 for none).
int RunCases(const std::string& program, std::vector<Case>& cases, int jobs) {
    using Clock = std::chrono::steady_clock;
    // The children not yet reaped: pid to the case's index and its start time. Its size is the
    // number of slots in use.
    std::map<pid_t, std::pair<size_t, Clock::time_point>> running;
    size_t next = 0;
    while (next < cases.size() || !running.empty()) {
        // Looked at on every pass, which is why nothing in the normal path of the loop blocks. The
        // children get the same signal, and each is waited for so that none outlives the suite.
        if (EndSignal != 0) {
            for (const auto& [pid, started] : running)
                kill(pid, static_cast<int>(EndSignal));
            for (const auto& [pid, started] : running) {
                int status = 0;
                waitpid(pid, &status, 0);
            }
            return EndSignal;
        }
        // A case that fails to start takes no slot, so the loop moves straight on to the next one.
        while (next < cases.size() && static_cast<int>(running.size()) < jobs) {
            size_t index = next++;
            pid_t child = StartCase(program, cases[index]);
            if (child > 0) running[child] = {index, Clock::now()};
        }
        int status = 0;
        // WNOHANG gives 0 at once when no child has ended, so a signal is noticed within about a
        // millisecond.
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            auto found = running.find(done);
            // A child that was not started here has no entry and is ignored.
            if (found == running.end()) continue;
            auto [index, started] = found->second;
            running.erase(found);
            FinishCase(cases[index], status, std::chrono::duration<double>(Clock::now() - started).count());
            // Goes round without sleeping, so the freed slot is filled at once and other ended
            // children are reaped without delay.
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

// Text as XML character data: the five special characters escaped, characters XML cannot hold
// (control characters other than tab and line ends) as '?'.
std::string Xml(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += '?';
            else if (c >= 0x80)
                out += '?';
            else
                out += static_cast<char>(c);
        }
    }
    return out;
}

std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    // Stands in for the message of a case that failed silently; the number itself is in the type
    // attribute beside it.
    return line.empty() ? "exit status" : line;
}

// Three decimals, as in 1.23456 to "1.235".
std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Any status but 0 counts as a failure, and errors is fixed at 0. The suite's time is the wall
// time of the whole, so with several jobs the times of the cases can add up to more.
std::string JunitText(const SuitePlan& plan, const std::vector<Case>& cases, double seconds) {
    std::string suite = fs::path(plan.path).stem().string();
    size_t failures = static_cast<size_t>(
        std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.status != 0; }));
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"" + Xml(suite) + "\" tests=\"" + std::to_string(cases.size()) +
           "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" time=\"" + Seconds(seconds) +
           "\">\n";
    xml += "  <testsuite name=\"" + Xml(suite) + "\" tests=\"" + std::to_string(cases.size()) +
           "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"0\" time=\"" +
           Seconds(seconds) + "\">\n";
    for (const Case& c : cases) {
        xml += "    <testcase name=\"" + Xml(c.name) + "\" classname=\"" + Xml(suite) + "\" time=\"" +
               Seconds(c.seconds) + "\">\n";
        if (c.status != 0)
            xml += "      <failure message=\"" + Xml(FirstLine(c.err)) + "\" type=\"status " +
                   std::to_string(c.status) + "\">" + Xml(c.err) + "</failure>\n";
        if (!c.out.empty()) xml += "      <system-out>" + Xml(c.out) + "</system-out>\n";
        if (!c.err.empty()) xml += "      <system-err>" + Xml(c.err) + "</system-err>\n";
        xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

std::string TapText(const std::vector<Case>& cases) {
    std::string tap = "TAP version 13\n1.." + std::to_string(cases.size()) + "\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string name = c.name;
        // In TAP a '#' after the description begins a directive such as SKIP, and a line end would
        // split the test line; both are replaced in this copy of the name.
        std::replace(name.begin(), name.end(), '#', '_');
        std::replace(name.begin(), name.end(), '\n', ' ');
        tap += std::string(c.status == 0 ? "ok " : "not ok ") + std::to_string(i + 1) + " - " + name + "\n";
        if (c.status == 0) continue;
        // The details are a YAML block between --- and ..., with stderr as a literal block, so its
        // lines must be indented deeper than its key.
        tap += "  ---\n  status: " + std::to_string(c.status) + "\n  stderr: |\n";
        size_t from = 0;
        while (from < c.err.size()) {
            size_t end = c.err.find('\n', from);
            if (end == std::string::npos) end = c.err.size();
            tap += "    " + c.err.substr(from, end - from) + "\n";
            // Steps over the line end. A text ending in one adds no empty line: for "a\n", from
            // becomes 2, the size, and the loop ends.
            from = end + 1;
        }
        tap += "  ...\n";
    }
    return tap;
}

SuitePlan ParseSuiteOptions(int argc, char** argv) {
    // Starts above the range of a char, so no option code can equal the ':' or '?' that
    // getopt_long returns for a fault.
    enum { OptSuite = 300, OptJobs, OptReport, OptJunit, OptDir };
    static const option Options[] = {
        {"suite", required_argument, nullptr, OptSuite},   {"jobs", required_argument, nullptr, OptJobs},
        {"report", required_argument, nullptr, OptReport}, {"junit", required_argument, nullptr, OptJunit},
        {"dir", required_argument, nullptr, OptDir},       {nullptr, 0, nullptr, 0},
    };
    SuitePlan plan;
    // Keeps getopt_long from printing messages of its own; the wording comes from OptionFault.
    opterr = 0;
    optind = 1;
    for (;;) {
        int index = -1;
        // The leading colon makes a missing value come back as ':' rather than '?', which tells it
        // apart from an unknown option. index stays -1 when no long option was matched.
        int code = getopt_long(argc, argv, ":", Options, &index);
        if (code == -1) break;
        std::string name = index >= 0 ? std::string("--") + Options[index].name : std::string();
        std::string value = optarg != nullptr ? optarg : "";
        if (optarg != nullptr && value.empty()) SuiteUsage(name + " needs a value, not \"\"");
        switch (code) {
        case OptSuite: plan.path = value; break;
        case OptJobs: {
            char* end = nullptr;
            long jobs = std::strtol(value.c_str(), &end, 10);
            // The end pointer refuses "8x", and the digit test refuses " 8" and "+8", which strtol
            // would take. value[0] exists because empty values were refused above. A number too
            // large for long comes back as its maximum and fails the range.
            if (*end != '\0' || jobs < 1 || jobs > 256 || !std::isdigit(static_cast<unsigned char>(value[0])))
                SuiteUsage("--jobs takes a number from 1 to 256, not \"" + value + "\"");
            plan.jobs = static_cast<int>(jobs);
            break;
        }
        case OptReport: plan.report = value; break;
        case OptJunit: plan.junit = value; break;
        case OptDir: plan.directory = value; break;
        default: {
            std::string fault = OptionFault(code, argv, Options);
            if (fault.rfind("unknown option ", 0) == 0)
                fault += " (with --suite the options of each run are keys of its [[case]]; --jobs, --report, "
                         "--junit "
                         "and --dir are the suite's)";
            SuiteUsage(fault);
        }
        }
    }
    // getopt_long moves plain arguments behind the options, so optind points at the first of them
    // wherever it was typed.
    if (optind < argc)
        SuiteUsage("with --suite the cartridges are named by the cases, not \"" + std::string(argv[optind]) +
                   "\"");
    // hardware_concurrency may give 0 when the count is unknown; one job is then used.
    if (plan.jobs == 0) plan.jobs = std::max(1u, std::thread::hardware_concurrency());
    for (const std::string& output : {plan.report, plan.junit})
        if (!output.empty() && output != "-" && IsSameFile(output, plan.path))
            SuiteUsage("an output names the same file as --suite: " + plan.path + " would be replaced");
    if (plan.junit == "-") SuiteUsage("--junit takes a file; standard output holds TAP or the report");
    return plan;
}

} // namespace

// Looks at the raw words before any parsing, because the suite and a single run take different
// options. A "--" ends the search, so a later --suite is a plain argument.
bool IsSuiteCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") return false;
        if (word == "--suite" || word.rfind("--suite=", 0) == 0) return true;
    }
    return false;
}

int RunSuite(int argc, char** argv) {
    SuitePlan plan = ParseSuiteOptions(argc, argv);
    std::vector<Case> cases = ReadSuite(plan);
    char self[4096];
    // The link names the running executable, so the children run the same program however it was
    // called. readlink does not end the text with a zero, hence the byte kept back for it.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::fprintf(stderr, "virlop-run: cannot find the runner's own program: %s\n", std::strerror(errno));
        return 1;
    }
    self[length] = '\0';
    auto started = std::chrono::steady_clock::now();
    int signal = RunCases(self, cases, plan.jobs);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // An interrupted suite writes no TAP, JUnit or JSON, since part of its cases have no result.
    if (signal != 0) {
        std::fprintf(stderr, "virlop-run: the suite was ended by %s, and the cases running with it\n",
                     SignalName(signal).c_str());
        return 128 + signal;
    }
    int status = std::all_of(cases.begin(), cases.end(), [](const Case& c) { return c.status == 0; }) ? 0 : 3;
    nlohmann::ordered_json report;
    if (!plan.report.empty()) {
        size_t passed = static_cast<size_t>(
            std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.status == 0; }));
        report["suite"] = fs::absolute(plan.path).string();
        report["status"] = status;
        report["cases"] = cases.size();
        report["passed"] = passed;
        report["failed"] = cases.size() - passed;
        report["wall_seconds"] = seconds;
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // Each inner list of pairs becomes a JSON object, because every pair starts with a string;
        // the child's own report is nested whole under "report".
        for (const Case& c : cases)
            list.push_back({{"name", c.name},
                            {"passed", c.status == 0},
                            {"status", c.status},
                            {"seconds", c.seconds},
                            {"directory", c.directory.string()},
                            {"stderr", c.err},
                            {"report", c.report}});
        report["results"] = list;
    }
    // The stderr of a case may hold bytes that are not UTF-8, on which a strict dump would throw;
    // replace puts U+FFFD in their place.
    std::string reportText =
        report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    try {
        if (!plan.junit.empty()) WriteWholeFile(plan.junit, JunitText(plan, cases, seconds));
        if (!plan.report.empty() && plan.report != "-") WriteWholeFile(plan.report, reportText);
    } catch (const RunFileError& failure) {
        std::fprintf(stderr, "virlop-run: %s\n", failure.line.c_str());
        status = 1;
    }
    std::string out = plan.report == "-" ? reportText : TapText(cases);
    // fwrite may do no more than fill the buffer, so the flush is what brings a full disk or a
    // closed pipe to light.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "virlop-run: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
