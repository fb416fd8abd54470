#pragma once

// The bash blocks of a README section that its tests run as written: the
// fenced ```bash blocks between two marker comments, in order.
//
//   std::string error;
//   std::vector<std::string> blocks = ReadmeBlocks::read(readme, "<!-- x: begin -->", "<!-- x: end -->", error);
//
// The scripts that run them are filled in from templates with filledIn.

#include <regex>
#include <string>
#include <utility>
#include <vector>

class ReadmeBlocks {
public:
    // The blocks' texts, each without its fences. Missing markers, or no
    // block between them, give an empty list and the reason in error.
    static std::vector<std::string> read(const std::string& readme, const std::string& begin, const std::string& end,
                                         std::string& error)
    {
        const size_t from = readme.find(begin);
        const size_t to = readme.find(end);
        if (from == std::string::npos || to == std::string::npos || to < from) {
            error = "README.md lacks the markers " + begin + " and " + end;
            return {};
        }
        const std::string section = readme.substr(from, to - from);
        static const std::regex fenced("```bash\n([\\s\\S]*?)```");
        std::vector<std::string> blocks;
        for (std::sregex_iterator it(section.begin(), section.end(), fenced), last; it != last; ++it)
            blocks.push_back((*it)[1].str());
        if (blocks.empty())
            error = "README.md has no bash blocks between " + begin + " and " + end;
        return blocks;
    }

    // The text with each @NAME@ replaced by its value.
    static std::string filledIn(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
    {
        for (const auto& [name, value] : values)
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
                text.replace(at, name.size(), value);
        return text;
    }
};
