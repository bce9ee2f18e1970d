// The examples in the README, the manual page and examples/README.md, run
// as they are written: what they show is what the program prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "support/program_runner.h"
#include "support/test_support.h"

namespace {

std::string source_text(const std::string& name) {
    const bytes b = read_file(std::string(TARNWICK_SOURCE_DIR) + "/" + name);
    return std::string(b.begin(), b.end());
}

// The text of each .EX/.EE block of a manual page, with the escapes that
// the page uses for literal characters taken back out.
std::vector<std::string> manual_examples(const std::string& page) {
    const std::pair<std::string_view, char> escapes[] = {
        {R"(\(aq)", '\''}, {R"(\(ga)", '`'}, {R"(\-)", '-'}, {R"(\e)", '\\'}};
    std::vector<std::string> blocks;
    const std::regex block(R"(\n\.EX\n([\s\S]*?)\n\.EE\n)");
    for (std::sregex_iterator i(page.begin(), page.end(), block), end; i != end; ++i) {
        const std::string raw = (*i)[1];
        std::string text;
        for (size_t at = 0; at < raw.size();) {
            if (raw[at] != '\\') {
                text += raw[at++];
                continue;
            }
            const std::string_view rest = std::string_view(raw).substr(at);
            const auto known = std::find_if(std::begin(escapes), std::end(escapes),
                                            [&](const auto& e) { return rest.starts_with(e.first); });
            if (known == std::end(escapes)) {
                ADD_FAILURE() << "an escape this test does not know: " << rest.substr(0, 4);
                break;
            }
            text += known->second;
            at += known->first.size();
        }
        blocks.push_back(text);
    }
    return blocks;
}

std::string example_containing(const std::vector<std::string>& blocks, const std::string& part) {
    for (const std::string& b : blocks)
        if (b.find(part) != std::string::npos) return b;
    ADD_FAILURE() << "no example with " << part;
    return "";
}

void copy_example(const std::string& name, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(std::string(TARNWICK_SOURCE_DIR) + "/examples/" + name, to);
}

TEST(documents, the_readme_shows_a_run_as_the_program_prints_it) {
    const std::string readme = source_text("README.md");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(readme, m, std::regex(R"(```\n\$ tarnwick (\S+)\n([\s\S]*?)```)")));
    const std::string input = m[1];
    scratch_dir dir;
    copy_example(fs::path(input).filename().string(), dir.path() / input);
    const run_result r = run_tarnwick(dir.path(), {input});
    EXPECT_EQ(r.out, m[2].str());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(dir.path() / (input + ".bmp")));
}

// The diagnostic both documents show: a folder where a picture should be
// fails to open as an unreadable file does.
TEST(documents, the_diagnostic_shown_is_the_one_printed) {
    std::smatch m;
    const std::string readme = source_text("README.md");
    ASSERT_TRUE(std::regex_search(readme, m, std::regex(R"(``(system_error@[^`]*(`[^`]*'[^`]*)*)``)")));
    const std::string in_readme = std::regex_replace(m[1].str(), std::regex("\n"), " ");
    const std::string in_manual = example_containing(manual_examples(source_text("doc/tarnwick.1")), "@");
    EXPECT_EQ(in_manual, in_readme);

    ASSERT_TRUE(std::regex_search(in_readme, m, std::regex("Cannot open file `([^']+)'")));
    scratch_dir dir;
    fs::create_directory(dir.path() / m[1].str());
    const run_result r = run_tarnwick(dir.path(), {m[1].str()});
    EXPECT_EQ(r.err, "\n" + in_readme + "\n");
    EXPECT_EQ(r.status, 1);
}

// The manual page's loop over a folder names every picture not converted:
// one refused (an old BMP of its name left in place), one that fails, and
// not the one converted.
TEST(documents, the_manual_pages_batch_example_names_every_picture_not_converted) {
    if (windows_program()) GTEST_SKIP() << "a POSIX shell's loop";
    const std::string script = example_containing(manual_examples(source_text("doc/tarnwick.1")), "for f in");
    scratch_dir dir;
    copy_example("sunset-4planes-plain.iff", dir.path() / "converted.iff");
    write_file(dir / "refused.iff", bytes{'h', 'e', 'l', 'l', 'o'});
    write_file(dir / "refused.iff.bmp", bytes{'o', 'l', 'd'});
    fs::create_directory(dir.path() / "failed.iff");
    write_file(dir / "batch.sh", bytes(script.begin(), script.end()));

    const std::string command = "cd '" + dir.path().string() + "' && PATH='" +
                                fs::path(program_path()).parent_path().string() +
                                "':\"$PATH\" sh batch.sh 2>/dev/null";
    std::FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string printed;
    for (int c; (c = std::fgetc(out)) != EOF;) printed += static_cast<char>(c);
    EXPECT_EQ(::pclose(out), 0);
    EXPECT_EQ(printed, "not converted: failed.iff\nnot converted: refused.iff\n");
    EXPECT_TRUE(fs::exists(dir.path() / "converted.iff.bmp"));
}

// Each sample's size, planes and colours as examples/README.md gives them.
TEST(documents, the_samples_are_as_their_table_says) {
    const std::string table = source_text("examples/README.md");
    const std::regex row(R"(\n\| `([^`]+\.iff)` \| ([^|]*) \|)");
    int rows = 0;
    for (std::sregex_iterator i(table.begin(), table.end(), row), end; i != end; ++i, ++rows) {
        const std::string name = (*i)[1];
        const std::string kind = (*i)[2];
        SCOPED_TRACE(name + ": " + kind);
        scratch_dir dir;
        copy_example(name, dir.path() / name);
        const run_result r = run_tarnwick(dir.path(), {name});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(kind, m, std::regex(R"((\d+) × (\d+))")));
        std::string dimensions = "--> Dimensions  : " + m[1].str() + " x " + m[2].str() + " x ";
        if (std::regex_search(kind, m, std::regex(R"((\d+) planes)"))) dimensions += m[1].str() + "\n";
        EXPECT_NE(r.out.find(dimensions), std::string::npos) << r.out;
        if (std::regex_search(kind, m, std::regex(R"((\d+) colours)")))
            EXPECT_NE(r.out.find("--> Colours  : " + m[1].str() + "\n"), std::string::npos) << r.out;
    }
    EXPECT_GT(rows, 0);
}

}  // namespace
