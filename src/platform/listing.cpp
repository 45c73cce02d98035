// DOS-style names on the host file system: paths with either separator, names matched without
// regard to case, the 8.3 listing with short aliases for the names that do not fit it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "platform/cp437.h"
#include "platform/display.h"
#include "platform/failure.h"
#include "platform/files.h"

namespace {

constexpr int ListingFieldWidth = 18;
constexpr int ListingNamesPerRow = 4;

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Case-insensitive order, with byte order between names that differ only in case.
bool NameBefore(const std::string& a, const std::string& b) {
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i)
        if (Lower(a[i]) != Lower(b[i])) return Lower(a[i]) < Lower(b[i]);
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// "*" any run of characters, "?" any one character, everything else without regard to case.
bool MatchesPattern(std::string_view name, std::string_view pattern) {
    size_t n = 0, p = 0, starPattern = std::string_view::npos, starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starPattern = p++;
            starName = n;
        } else if (starPattern != std::string_view::npos) {
            p = starPattern + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// The characters DOS allows in a name besides letters and digits.
bool IsNameCharacter(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

struct NameParts {
    std::string_view base;
    std::string_view extension;
    bool hasDot = false;
};

NameParts SplitName(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {name, {}, false};
    return {name.substr(0, dot), name.substr(dot + 1), true};
}

bool FitsShortForm(std::string_view name) {
    NameParts parts = SplitName(name);
    if (parts.base.empty() || parts.base.size() > 8 || parts.extension.size() > 3) return false;
    return std::all_of(parts.base.begin(), parts.base.end(), IsNameCharacter) &&
           std::all_of(parts.extension.begin(), parts.extension.end(), IsNameCharacter);
}

std::string CleanedCapitals(std::string_view text, size_t limit) {
    std::string cleaned;
    for (char c : text)
        if (IsNameCharacter(c) && cleaned.size() < limit) cleaned += Upper(c);
    return cleaned;
}

// Up to six characters of the base, "~" and the number (the base giving way so that the whole stays
// within eight), and up to three characters of the extension.
std::string ShortAlias(std::string_view name, int number) {
    NameParts parts = SplitName(name);
    std::string tail(1, '~');
    tail += std::to_string(number);
    std::string alias =
        CleanedCapitals(parts.base, std::min<size_t>(6, 8 - std::min<size_t>(tail.size(), 8)));
    alias += tail;
    std::string extension = CleanedCapitals(parts.extension, 3);
    if (!extension.empty()) alias += "." + extension;
    return alias;
}

std::string JoinPath(const std::string& directory, std::string_view part) {
    if (directory.empty()) return std::string(part);
    if (directory.back() == '/') return directory + std::string(part);
    return directory + "/" + std::string(part);
}

// The names in a host directory, sorted; a directory that cannot be read has none, with its reason.
std::vector<std::string> DirectoryEntries(const std::string& directory, bool regularFilesOnly, int& error) {
    std::vector<std::string> names;
    DIR* stream = opendir(directory.empty() ? "." : directory.c_str());
    error = stream == nullptr ? errno : 0;
    if (stream == nullptr) return names;
    while (dirent* entry = readdir(stream)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (regularFilesOnly) {
            struct stat status {};
            if (stat(JoinPath(directory, name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        }
        names.push_back(std::move(name));
    }
    closedir(stream);
    std::sort(names.begin(), names.end(), NameBefore);
    return names;
}

std::string Capitals(std::string_view text) {
    std::string capitals(text);
    for (char& c : capitals)
        c = Upper(c);
    return capitals;
}

// Every regular file of a host directory under the name the listing shows, in the order the names
// are numbered: aliases are handed out in name order and never repeat a name shown in the directory.
// Each alias takes the smallest number free for its base and extension. The names taken are kept
// in a set, and each base and extension remembers the number it gave last (every smaller one was
// taken then and still is), so the aliases take time in proportion to the number of names.
std::vector<ListedName> ShownNamesOf(const std::vector<std::string>& names) {
    std::unordered_set<std::string> taken; // in capitals: names are matched without regard to case
    for (const std::string& name : names)
        if (FitsShortForm(name)) taken.insert(Capitals(name));
    std::unordered_map<std::string, int> lastNumber;
    std::vector<ListedName> listed;
    listed.reserve(names.size());
    for (const std::string& name : names) {
        if (FitsShortForm(name)) {
            listed.push_back({name, name});
            continue;
        }
        std::string stem = ShortAlias(name, 0); // the base and extension the numbers go with
        int& number = lastNumber[stem];
        std::string alias;
        do
            alias = ShortAlias(name, ++number);
        while (!taken.insert(alias).second);
        listed.push_back({alias, name});
    }
    return listed;
}

std::vector<ListedName> ShownNames(const std::string& directory, int& error) {
    return ShownNamesOf(DirectoryEntries(directory, true, error));
}

// The names that match the pattern, in the order the listing shows them.
std::vector<ListedName> MatchingNames(std::vector<ListedName> all, std::string_view pattern) {
    std::vector<ListedName> matching;
    for (ListedName& name : all)
        if (MatchesPattern(name.real, pattern)) matching.push_back(std::move(name));
    std::sort(matching.begin(), matching.end(),
              [](const ListedName& a, const ListedName& b) { return NameBefore(a.shown, b.shown); });
    return matching;
}

std::string HostDirectory(std::string_view directory) {
    return directory.empty() ? std::string(".") : ResolvePath(directory);
}

std::string ListingField(const std::string& shown) {
    NameParts parts = SplitName(shown);
    std::string field(parts.base);
    field.resize(std::max<size_t>(field.size(), 8), ' ');
    field += '.';
    field += parts.extension;
    field.resize(std::max<size_t>(field.size(), 12), ' ');
    return field;
}

// The host path for a DOS-style path; with exactLastPart the last part is matched only as it is
// spelled (its own bytes or their UTF-8 translation), never without regard to case or by its alias.
std::string ResolveHostPath(std::string_view path, bool exactLastPart) {
    if (path.empty()) return "";
    bool absolute = path.front() == '/' || path.front() == '\\';
    bool trailing = path.back() == '/' || path.back() == '\\';
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }

    std::string resolved = absolute ? "/" : "";
    bool found = true; // once a part matches nothing, the rest cannot exist either
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        std::string chosen(part);
        // A part typed on the PC is in code page 437, the host's names are in UTF-8: a part that
        // is not UTF-8 is also looked for as its translation (a host name that is neither stays
        // reachable under its own bytes, tried first).
        std::vector<std::string> forms = {chosen};
        if (!IsUtf8(part)) forms.push_back(Cp437ToUtf8(part));
        struct stat status {};
        if (found && part != "." && part != "..") {
            found = false;
            for (const std::string& form : forms)
                if (!found && lstat(JoinPath(resolved, form).c_str(), &status) == 0) {
                    chosen = form;
                    found = true;
                }
            int error = 0;
            bool exactOnly = exactLastPart && i + 1 == parts.size();
            if (!found && !exactOnly)
                for (const std::string& name : DirectoryEntries(resolved, false, error))
                    for (const std::string& form : forms)
                        if (!found && EqualIgnoringCase(name, form)) {
                            chosen = name;
                            found = true;
                        }
            if (!found && !exactOnly && i + 1 == parts.size())
                for (const ListedName& name : ShownNames(resolved, error))
                    if (EqualIgnoringCase(name.shown, part)) {
                        chosen = name.real;
                        found = true;
                        break;
                    }
        }
        resolved = JoinPath(resolved, chosen);
    }
    if (trailing && (resolved.empty() || resolved.back() != '/')) resolved += '/';
    return resolved;
}

} // namespace

std::string ResolvePath(std::string_view path) {
    return ResolveHostPath(path, false);
}

std::string ResolvePathToWrite(std::string_view path) {
    return ResolveHostPath(path, true);
}

std::vector<ListedName> ListDirectory(std::string_view directory, std::string_view pattern) {
    int error = 0;
    std::vector<ListedName> all = ShownNames(HostDirectory(directory), error);
    if (error != 0) FailService("listing", std::strerror(error));
    return MatchingNames(std::move(all), pattern);
}

std::vector<ListedName> ListNames(std::vector<std::string> names, std::string_view pattern) {
    std::sort(names.begin(), names.end(), NameBefore);
    return MatchingNames(ShownNamesOf(names), pattern);
}

void PrintListing(Display& display, std::string_view header, const std::vector<ListedName>& names,
                  uint64_t freeBytes, ListingLength length) {
    bool withinPage = length == ListingLength::WithinPage;
    PrintLine(display, header.substr(0, TextColumns - 1));
    for (size_t first = 0; first < names.size(); first += ListingNamesPerRow) {
        if (withinPage && display.cursorRow > TextRows) return;
        std::string row;
        for (size_t i = first; i < std::min(names.size(), first + ListingNamesPerRow); ++i) {
            row.resize((i - first) * ListingFieldWidth, ' ');
            row += ListingField(names[i].shown);
        }
        PrintLine(display, row);
    }
    if (withinPage && display.cursorRow > TextRows) return;
    std::string freeLine(1, ' ');
    freeLine += std::to_string(freeBytes);
    freeLine += " Bytes free";
    PrintLine(display, freeLine);
}

size_t PrintDirectoryListing(Display& display, std::string_view pathAndPattern, ListingLength length) {
    size_t separator = pathAndPattern.find_last_of("/\\");
    std::string_view directory =
        separator == std::string_view::npos ? std::string_view() : pathAndPattern.substr(0, separator + 1);
    std::string_view pattern =
        separator == std::string_view::npos ? pathAndPattern : pathAndPattern.substr(separator + 1);
    if (pattern.empty()) pattern = "*";

    std::vector<ListedName> names = ListDirectory(directory, pattern);
    if (names.empty()) FailService("listing", "File not found");
    struct statvfs space {};
    if (statvfs(HostDirectory(directory).c_str(), &space) != 0) FailService("listing", std::strerror(errno));

    std::string header = DosText(directory);
    if (header.empty()) {
        std::error_code error;
        header = DosText(std::filesystem::current_path(error).string());
    }
    PrintListing(display, header, names, static_cast<uint64_t>(space.f_bavail) * space.f_frsize, length);
    return names.size();
}
