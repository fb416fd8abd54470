// Stand-in for OpenWrt's uci over a files tree, for hosts without it. The
// tests run it once per uci call, often a hundred times in one case, so it is
// a program of its own rather than a script behind an interpreter.
//
// Packages live in $QVR_APPLIANCE_ROOT/etc/config/<package> in uci file
// syntax; import, set and del_list stage the whole package in
// $QVR_APPLIANCE_ROOT/tmp/.uci/<package> until commit, and show and export
// read the staged package when there is one. Verbs: show
// [package[.section[.option]]], import [package] (the file's "package" line
// names it when no name is given), export [package], set key=value, del_list
// key=value, commit [package]; options -q (no error messages) and -f FILE
// (the input of import, else standard input). Anonymous sections are shown
// as @type[index].
//
// Every call is appended, its arguments joined by blanks, to
// $QVR_STANDIN_DIR/uci.calls. Files there make a verb misbehave, every call
// while the file is empty, the next N calls when it holds the number N:
// uci.fail.<verb> fails with exit status 1; uci.hang.<verb> sleeps a minute
// first; uci.linger.<verb> leaves a child behind that holds standard output
// open for a minute, and then does its work.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Set once in main from QVR_APPLIANCE_ROOT; an unset variable leaves it empty, so packages then
// live under /etc/config and /tmp/.uci.
std::string root;
std::string configDir;
std::string stageDir;
// Empty when QVR_STANDIN_DIR is unset, which turns off both the call log and every misbehaviour
// file.
std::string standinDir;
bool quiet = false;

// Every error a verb raises; main passes it to fail(), so its message becomes the "uci: ..." line
// and the exit status is 1.
struct UciError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message)
{
    // Output already written by show or export is flushed before exiting, so a call that fails
    // midway still leaves its earlier lines on standard output.
    if (!quiet)
        std::cerr << "uci: " << message << "\n";
    std::cout.flush();
    std::exit(1);
}

bool isName(const std::string& text)
{
    // Only ASCII letters, digits and underscore; the empty string is not a name.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// "@type[index]": the type and the index (negative counts from the end).
bool anonymous(const std::string& text, std::string& type, int& index)
{
    if (text.size() < 4 || text[0] != '@' || text.back() != ']')
        return false;
    // Example: "@interface[-1]" gives type "interface" and number "-1", so index -1.
    const size_t open = text.find('[');
    if (open == std::string::npos)
        return false;
    type = text.substr(1, open - 1);
    std::string number = text.substr(open + 1, text.size() - open - 2);
    const bool negative = !number.empty() && number[0] == '-';
    if (negative)
        number.erase(0, 1);
    // At most nine digits keeps std::stoi within int range, so it cannot throw here.
    if (!isName(type) || number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    index = std::stoi(number) * (negative ? -1 : 1);
    return true;
}

bool isFile(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isDirectory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void makeDirs(const std::string& path)
{
    // Creates each parent in turn, starting after the leading slash: "/r/tmp/.uci" makes "/r",
    // "/r/tmp", then the full path. mkdir errors, such as an existing folder, are ignored.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

std::optional<std::string> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Package names in the folder, sorted.
std::vector<std::string> packagesIn(const std::string& dir, bool namesOnly)
{
    std::vector<std::string> names;
    if (DIR* listing = opendir(dir.c_str())) {
        while (dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            // namesOnly drops entries that are not valid package names; without it every entry but
            // . and .. is kept.
            if (name != "." && name != ".." && (!namesOnly || isName(name)))
                names.push_back(name);
        }
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Option {
    std::string key;
    bool isList = false;
    std::vector<std::string> values; // one unless a list
};

struct Section {
    std::string type;
    std::optional<std::string> name;
    std::vector<Option> options; // in the order they were first set

    Option* find(const std::string& key)
    {
        for (Option& option : options)
            if (option.key == key)
                return &option;
        return nullptr;
    }
};

using Sections = std::vector<Section>;

// The words of one line of uci file syntax, quotes and escapes resolved.
std::vector<std::string> tokenize(const std::string& line, int number)
{
    std::vector<std::string> words;
    size_t at = 0;
    // Words are split on blanks; '#' starts a comment only at the start of a word, elsewhere it is
    // kept.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (at < line.size()) {
        char c = line[at];
        if (blank(c)) {
            ++at;
            continue;
        }
        if (c == '#')
            break;
        std::string word;
        while (at < line.size() && !blank(line[at])) {
            c = line[at];
            // Single quotes take everything up to the next ' literally, with no escapes.
            if (c == '\'') {
                const size_t end = line.find('\'', at + 1);
                if (end == std::string::npos)
                    throw UciError("Parse error (unterminated ') at line " + std::to_string(number) + ", byte " +
                                   std::to_string(at));
                word += line.substr(at + 1, end - at - 1);
                at = end + 1;
            } else if (c == '"') {
                // Inside double quotes a backslash keeps the character after it, so \" adds a
                // quote.
                ++at;
                while (at < line.size() && line[at] != '"') {
                    if (line[at] == '\\' && at + 1 < line.size())
                        ++at;
                    word += line[at++];
                }
                if (at >= line.size())
                    throw UciError("Parse error (unterminated \") at line " + std::to_string(number) + ", byte " +
                                   std::to_string(at));
                ++at;
            } else if (c == '\\' && at + 1 < line.size()) {
                word += line[at + 1];
                at += 2;
            } else {
                // Quoted and unquoted pieces with no blank between them join into one word: a'b
                // c'"d" gives "ab cd".
                word += c;
                ++at;
            }
        }
        words.push_back(word);
    }
    return words;
}

// The package's name (`wanted` when given, else its "package" line) and sections.
std::pair<std::string, Sections> parse(const std::string& text, const std::optional<std::string>& wanted)
{
    // A name passed in wins over the text; otherwise the first package line names it and later
    // ones are ignored.
    std::optional<std::string> name = wanted;
    Sections sections;
    Section* current = nullptr;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::vector<std::string> words = tokenize(line, number);
        if (words.empty())
            continue;
        const std::string& verb = words[0];
        const std::vector<std::string> args(words.begin() + 1, words.end());
        if (verb == "package" && args.size() == 1 && isName(args[0])) {
            if (!name)
                name = args[0];
        } else if (verb == "config" && (args.size() == 1 || args.size() == 2) && isName(args[0]) &&
                   (args.size() == 1 || isName(args[1]))) {
            current = nullptr;
            // Naming a section already seen reopens it and changes its type, so later options add
            // to it rather than to a second copy.
            if (args.size() == 2)
                for (Section& section : sections)
                    if (section.name == args[1] && current == nullptr)
                        current = &section;
            if (current != nullptr) {
                current->type = args[0];
            } else {
                sections.push_back(Section {args[0], args.size() == 2 ? std::optional(args[1]) : std::nullopt, {}});
                current = &sections.back();
            }
        } else if ((verb == "option" || verb == "list") && args.size() == 2 && isName(args[0])) {
            if (current == nullptr)
                throw UciError("Parse error (option/list command found before the first section) at line " +
                               std::to_string(number) + ", byte 0");
            Option* option = current->find(args[0]);
            if (option == nullptr) {
                current->options.push_back(Option {args[0], false, {}});
                option = &current->options.back();
            }
            // An option after a list turns it back into a single value; a list after an option
            // keeps that value as the first element, so "option a x" then "list a y" gives [x, y].
            if (verb == "option") {
                option->isList = false;
                option->values = {args[1]};
            } else {
                option->isList = true;
                option->values.push_back(args[1]);
            }
        } else {
            throw UciError("Parse error (invalid command) at line " + std::to_string(number) + ", byte 0");
        }
    }
    if (!name)
        throw UciError("Invalid argument");
    return {*name, sections};
}

std::string quote(const std::string& value)
{
    std::string out = "'";
    // Each ' becomes '\'' (close, escaped quote, reopen), which tokenize joins back into one word:
    // it's is written 'it'\''s'.
    for (char c : value)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string exportText(const std::string& package, const Sections& sections)
{
    // Writes every value, each list value on its own list line, so parsing the result gives back
    // the same sections; options keep their first-set order and the text ends with a blank line.
    std::string out = "package " + package + "\n";
    for (const Section& section : sections) {
        out += "\nconfig " + section.type + (section.name ? " " + quote(*section.name) : "") + "\n";
        for (const Option& option : section.options)
            for (const std::string& value : option.values)
                out += std::string(option.isList ? "\tlist " : "\toption ") + option.key + " " + quote(value) + "\n";
    }
    return out + "\n";
}

std::string packagePath(const std::string& package)
{
    if (!isName(package))
        throw UciError("Invalid argument");
    const std::string staged = stageDir + "/" + package;
    // A staged copy wins over the committed file, so show, export, set and del_list all see
    // changes not yet committed.
    return isFile(staged) ? staged : configDir + "/" + package;
}

Sections load(const std::string& package)
{
    const std::string path = packagePath(package);
    // A missing package reads as "Entry not found", as does a path that exists but is not a
    // regular file.
    const std::optional<std::string> text = isFile(path) ? readAll(path) : std::nullopt;
    if (!text)
        throw UciError("Entry not found");
    return parse(*text, package).second;
}

void stage(const std::string& package, const Sections& sections)
{
    if (!isName(package))
        throw UciError("Invalid argument");
    makeDirs(stageDir);
    // The whole package is rewritten, so each set or del_list stages a full copy rather than a
    // list of changes.
    std::ofstream out(stageDir + "/" + package, std::ios::binary | std::ios::trunc);
    out << exportText(package, sections);
    if (!out.flush())
        throw UciError("I/O error");
}

std::string displayName(const Sections& sections, const Section& section)
{
    if (section.name)
        return *section.name;
    // Counts earlier sections of the same type, named ones included, which matches how findSection
    // resolves @type[index]: the third interface section shows as @interface[2].
    int index = 0;
    for (const Section& other : sections) {
        if (&other == &section)
            break;
        if (other.type == section.type)
            ++index;
    }
    return "@" + section.type + "[" + std::to_string(index) + "]";
}

Section* findSection(Sections& sections, const std::string& name)
{
    std::string type;
    int index = 0;
    if (anonymous(name, type, index)) {
        std::vector<Section*> same;
        for (Section& section : sections)
            if (section.type == type)
                same.push_back(&section);
        // With three sections of the type, valid indexes are -3 to 2; -1 maps to 2, the last.
        const int count = static_cast<int>(same.size());
        if (index < -count || index >= count)
            return nullptr;
        return same[static_cast<size_t>(index < 0 ? index + count : index)];
    }
    for (Section& section : sections)
        if (section.name == name)
            return &section;
    return nullptr;
}

std::string showOption(const std::string& package, const std::string& name, const Option& option)
{
    std::string out = package + "." + name + "." + option.key + "=";
    // List values appear on one line, each quoted and separated by a blank: net.lan.dns='a' 'b'.
    for (size_t i = 0; i < option.values.size(); ++i)
        out += (i ? " " : "") + quote(option.values[i]);
    return out;
}

std::string showLines(const std::string& package, const Sections& sections, const Section& section)
{
    const std::string name = displayName(sections, section);
    std::string out = package + "." + name + "=" + section.type;
    for (const Option& option : section.options)
        out += "\n" + showOption(package, name, option);
    return out;
}

// package, section and option of a key; the absent ones empty.
struct Key {
    std::string package;
    std::optional<std::string> section;
    std::optional<std::string> option;
};

Key splitKey(const std::string& key)
{
    std::vector<std::string> parts;
    std::stringstream in(key);
    for (std::string part; std::getline(in, part, '.');)
        parts.push_back(part);
    // getline drops a final empty part, so it is added back here to reject keys ending in a dot
    // such as "net.".
    if (!key.empty() && key.back() == '.')
        parts.emplace_back();
    // Empty keys, more than three parts and empty parts such as "a..b" are all rejected.
    if (parts.empty() || parts.size() > 3 ||
        std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); }))
        throw UciError("Invalid argument");
    Key out {parts[0], std::nullopt, std::nullopt};
    if (parts.size() > 1)
        out.section = parts[1];
    if (parts.size() > 2)
        out.option = parts[2];
    return out;
}

std::vector<std::string> packagesOrAll(const std::vector<std::string>& args)
{
    if (!args.empty())
        return args;
    // With no arguments: every validly named package committed in the config folder, sorted;
    // packages that are only staged are not listed, and a missing folder gives none.
    return isDirectory(configDir) ? packagesIn(configDir, true) : std::vector<std::string> {};
}

void show(const std::vector<std::string>& args)
{
    for (const std::string& text : packagesOrAll(args)) {
        // Each argument may be package, package.section or package.section.option; the first that
        // cannot be found stops the call with an error after the earlier ones were printed.
        const Key key = splitKey(text);
        Sections sections = load(key.package);
        if (!key.section) {
            for (const Section& section : sections)
                std::cout << showLines(key.package, sections, section) << "\n";
            continue;
        }
        Section* section = findSection(sections, *key.section);
        if (section == nullptr)
            throw UciError("Entry not found");
        if (!key.option) {
            std::cout << showLines(key.package, sections, *section) << "\n";
        } else if (const Option* option = section->find(*key.option)) {
            // The option line repeats the section as written in the key, so an @type[index] key is
            // echoed unchanged.
            std::cout << showOption(key.package, *key.section, *option) << "\n";
        } else {
            throw UciError("Entry not found");
        }
    }
}

// "package.section[.option]=value"
std::pair<Key, std::string> assignment(const std::vector<std::string>& args)
{
    if (args.size() != 1 || args[0].find('=') == std::string::npos)
        throw UciError("Invalid argument");
    // Splits at the first '=', so the value may itself contain '='; a key without a section is
    // rejected.
    const size_t equals = args[0].find('=');
    Key key = splitKey(args[0].substr(0, equals));
    if (!key.section)
        throw UciError("Invalid argument");
    return {key, args[0].substr(equals + 1)};
}

void set(const std::vector<std::string>& args)
{
    const auto [key, value] = assignment(args);
    Sections sections = load(key.package);
    Section* section = findSection(sections, *key.section);
    // Without an option the value is a section type; a missing section is created with the key's
    // section as its name, which must be a plain name, so @type[index] cannot create one.
    if (!key.option) {
        if (!isName(value))
            throw UciError("Invalid argument");
        if (section == nullptr) {
            if (!isName(*key.section))
                throw UciError("Invalid argument");
            sections.push_back(Section {value, *key.section, {}});
        } else {
            section->type = value;
        }
    } else {
        // Setting an option needs an existing section; an existing option, even a list, is
        // replaced by the single value, and a new one goes last.
        if (section == nullptr)
            throw UciError("Entry not found");
        if (!isName(*key.option))
            throw UciError("Invalid argument");
        if (Option* option = section->find(*key.option)) {
            option->isList = false;
            option->values = {value};
        } else {
            section->options.push_back(Option {*key.option, false, {value}});
        }
    }
    stage(key.package, sections);
}

void delList(const std::vector<std::string>& args)
{
    const auto [key, value] = assignment(args);
    if (!key.option)
        throw UciError("Invalid argument");
    Sections sections = load(key.package);
    Section* section = findSection(sections, *key.section);
    if (section == nullptr)
        throw UciError("Entry not found");
    // Only the first equal value is removed; an absent option, a non-list option or an absent
    // value leaves the sections unchanged, yet the package is still staged.
    if (Option* option = section->find(*key.option); option != nullptr && option->isList) {
        auto found = std::find(option->values.begin(), option->values.end(), value);
        if (found != option->values.end())
            option->values.erase(found);
    }
    stage(key.package, sections);
}

void import(const std::vector<std::string>& args, const std::optional<std::string>& inputFile)
{
    if (args.size() > 1)
        throw UciError("Invalid argument");
    std::optional<std::string> text;
    // -f reads the named file and fails with I/O error when it cannot be read; otherwise all of
    // standard input is taken.
    if (inputFile)
        text = readAll(*inputFile);
    else
        text = std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (!text)
        throw UciError("I/O error");
    // The package named on the command line wins; without one the text's package line must name
    // it.
    const auto [package, sections] = parse(*text, args.empty() ? std::nullopt : std::optional(args[0]));
    stage(package, sections);
}

void exportPackages(const std::vector<std::string>& args)
{
    for (const std::string& package : packagesOrAll(args))
        std::cout << exportText(package, load(package));
}

void commit(const std::vector<std::string>& args)
{
    std::vector<std::string> packages = args;
    if (packages.empty() && isDirectory(stageDir))
        packages = packagesIn(stageDir, false);
    for (const std::string& package : packages) {
        const std::string staged = stageDir + "/" + package;
        // Packages that are not valid names or not staged are skipped silently.
        if (!isName(package) || !isFile(staged))
            continue;
        makeDirs(configDir);
        // rename moves the staged file over the committed one, which also ends its staging.
        if (rename(staged.c_str(), (configDir + "/" + package).c_str()) != 0)
            throw UciError("I/O error");
    }
}

// An empty file counts for every call, one holding a number N for the next
// N calls (and is counted down).
bool misbehaves(const std::string& kind, const std::string& verb)
{
    if (standinDir.empty())
        return false;
    const std::string path = standinDir + "/uci." + kind + "." + verb;
    std::optional<std::string> text = readAll(path);
    if (!text)
        return false;
    // Trailing blanks and newlines are cut, so a file holding only whitespace counts as empty and
    // misbehaves on every call.
    const std::string count = text->substr(0, text->find_last_not_of(" \t\r\n") + 1);
    if (count.empty() || count.find_first_not_of(" \t\r\n") == std::string::npos)
        return true;
    const long left = std::strtol(count.c_str(), nullptr, 10);
    // Once the count reaches zero the file stays but has no effect.
    if (left <= 0)
        return false;
    // Counts down: a file holding 2 misbehaves on two calls, writing 1 then 0, and not on the
    // third.
    std::ofstream(path, std::ios::trunc) << (left - 1);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const char* rootEnv = std::getenv("QVR_APPLIANCE_ROOT");
    const char* standinEnv = std::getenv("QVR_STANDIN_DIR");
    root = rootEnv != nullptr ? rootEnv : "";
    configDir = root + "/etc/config";
    stageDir = root + "/tmp/.uci";
    standinDir = standinEnv != nullptr ? standinEnv : "";

    // Every call is logged before its options are checked, so invalid calls appear in uci.calls
    // too.
    std::vector<std::string> words(argv + 1, argv + argc);
    if (!standinDir.empty()) {
        std::string line;
        for (size_t i = 0; i < words.size(); ++i)
            line += (i ? " " : "") + words[i];
        std::ofstream(standinDir + "/uci.calls", std::ios::app) << line << "\n";
    }
    std::optional<std::string> inputFile;
    size_t at = 0;
    // Options must come before the verb; -f without a following word and any unknown option fail.
    while (at < words.size() && !words[at].empty() && words[at][0] == '-') {
        if (words[at] == "-q")
            quiet = true;
        else if (words[at] == "-f" && at + 1 < words.size())
            inputFile = words[++at];
        else
            fail("Invalid argument");
        ++at;
    }
    if (at >= words.size())
        fail("Invalid argument");
    const std::string verb = words[at];
    const std::vector<std::string> args(words.begin() + static_cast<long>(at) + 1, words.end());
    // Checked in this order, and a fail file exits before the hang and linger files are read, so
    // their counts are not spent on that call.
    if (misbehaves("fail", verb))
        fail("I/O error");
    if (misbehaves("hang", verb))
        sleep(60);
    // The parent carries on whether fork returns a pid or fails; the child holds the inherited
    // standard output open for a minute and leaves with _exit, which skips stdio flushing and exit
    // handlers.
    if (misbehaves("linger", verb) && fork() == 0) {
        sleep(60);
        _exit(0);
    }
    try {
        if (verb == "show")
            show(args);
        else if (verb == "set")
            set(args);
        else if (verb == "del_list")
            delList(args);
        else if (verb == "import")
            import(args, inputFile);
        else if (verb == "export")
            exportPackages(args);
        else if (verb == "commit")
            commit(args);
        else
            fail("Invalid argument");
    } catch (const UciError& error) {
        fail(error.what());
    }
    std::cout.flush();
    return 0;
}
