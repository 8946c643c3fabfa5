// The README as a user follows it: every section that the program's messages
// or the README itself send the reader to is there under that name.
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

namespace {

std::set<std::string> headings(const std::string& readme) {
    std::set<std::string> out;
    std::istringstream lines(readme);
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, std::regex(R"(#{1,4} (.+))"))) out.insert(m[1]);
    return out;
}

}  // namespace

TEST(Readme, EverySectionItsReadersAreSentToExists) {
    std::string readme = fixture::read_text(std::string(ZEM_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(readme.empty());
    std::set<std::string> sections = headings(readme);

    // (where it is named, the section it names)
    std::vector<std::pair<std::string, std::string>> cited;
    std::smatch m;
    std::regex in_readme(R"re((?:see|under) "([^"]+)"|"([^"]+)" (?:below|above))re");
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), in_readme); it != std::sregex_iterator(); ++it)
        cited.emplace_back("README.md",
                           std::regex_replace(std::string((*it)[1].matched ? (*it)[1] : (*it)[2]), std::regex("\\s+"), " "));
    // In the sources a message names it as \"NAME\" in the README.
    std::regex in_source(R"re(\\"([^"\\]+)\\" in the README)re");
    for (const char* dir : {"app", "screen", "disk", "system", "platform", "host"})
        for (const auto& f : std::filesystem::recursive_directory_iterator(std::string(ZEM_SOURCE_DIR) + "/" + dir)) {
            std::string text = fixture::read_text(f.path().string());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), in_source); it != std::sregex_iterator(); ++it)
                cited.emplace_back(f.path().filename().string(), (*it)[1]);
        }

    ASSERT_FALSE(cited.empty());
    for (const auto& [where, name] : cited)
        EXPECT_TRUE(sections.count(name)) << where << " sends the reader to \"" << name << "\", which the README has not";
}
