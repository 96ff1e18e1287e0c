// The README's "Using the library" quotes the example programs the build compiles (and the demo
// tests run), word for word, so the text cannot drift from code that works.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The bodies of the ```<language> blocks of a Markdown text, each with its final line feed.
std::vector<std::string> fencedBlocks(const std::string& markdown, const std::string& language) {
    std::vector<std::string> blocks;
    const std::string open = "```" + language + "\n";
    const std::string close = "\n```";
    for (size_t at = markdown.find(open); at != std::string::npos; at = markdown.find(open, at)) {
        const size_t begin = at + open.size();
        const size_t end = markdown.find(close, begin - 1);
        if (end == std::string::npos) break;
        blocks.push_back(markdown.substr(begin, end + 1 - begin));
        at = end + close.size();
    }
    return blocks;
}

std::string usingTheLibrarySection() {
    const std::string readme = readFile(std::string(PELORIX_SOURCE_DIR) + "/README.md");
    const auto section = readme.find("## Using the library");
    if (section == std::string::npos) return {};
    return readme.substr(section, readme.find("\n## ", section + 1) - section);
}

// Each example program is a ```cpp block of "Using the library", in this order, and the host
// project that builds them (examples/CMakeLists.txt) its one ```cmake block.
TEST(RoomExampleReadme, TheUsingTheLibrarySectionQuotesTheExamplePrograms) {
    const std::string section = usingTheLibrarySection();
    ASSERT_FALSE(section.empty()) << "no \"Using the library\" section";
    const struct {
        std::string language;
        std::vector<std::string> files;
    } cases[] = {
        {"cpp", {"RoomExample.cpp", "ProviderExample.cpp"}},
        {"cmake", {"CMakeLists.txt"}},
    };
    for (const auto& c : cases) {
        const auto blocks = fencedBlocks(section, c.language);
        ASSERT_EQ(blocks.size(), c.files.size()) << "```" << c.language << " blocks in \"Using the library\"";
        for (size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE(c.files[i]);
            const std::string example = readFile(std::string(PELORIX_SOURCE_DIR) + "/examples/" + c.files[i]);
            ASSERT_FALSE(example.empty());
            EXPECT_EQ(blocks[i], example);
        }
    }
}

}  // namespace
