// The examples of the user's page, the manual page, the Windows README and
// examples/README.md, run as they are written: what they show is what the
// program prints and does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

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

// The text of each ```sh block of a Markdown page, from `from` on up to the
// next section.
std::vector<std::string> shell_examples(const std::string& page, const std::string& from) {
    std::vector<std::string> blocks;
    const size_t start = page.find(from);
    EXPECT_NE(start, std::string::npos) << from;
    const size_t end = page.find("\n## ", start + from.size());
    const std::string part = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::regex block(R"(```sh\n([\s\S]*?)```)");
    for (std::sregex_iterator i(part.begin(), part.end(), block), stop; i != stop; ++i)
        blocks.push_back((*i)[1]);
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

// The shell runs `script` in `dir`, the program under test on its path; what
// it printed, and whether it ended well.
std::pair<std::string, bool> run_script(const fs::path& dir, const std::string& script) {
    write_file(dir / "example.sh", bytes(script.begin(), script.end()));
    const std::string command = "cd '" + dir.string() + "' && PATH='" +
                                fs::path(program_path()).parent_path().string() +
                                "':\"$PATH\" sh example.sh 2>/dev/null";
    std::FILE* out = ::popen(command.c_str(), "r");
    EXPECT_NE(out, nullptr);
    std::string printed;
    for (int c; out && (c = std::fgetc(out)) != EOF;) printed += static_cast<char>(c);
    return {printed, out && ::pclose(out) == 0};
}

TEST(documents, the_users_page_shows_a_run_as_the_program_prints_it) {
    const std::string readme = source_text("doc/using.md");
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
    const std::string readme = source_text("doc/using.md");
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
    const auto [printed, ended_well] = run_script(dir.path(), script);
    EXPECT_TRUE(ended_well);
    EXPECT_EQ(printed, "not converted: failed.iff\nnot converted: refused.iff\n");
    EXPECT_TRUE(fs::exists(dir.path() / "converted.iff.bmp"));
}

// 300 pictures under pics/, as a batch meets them: most converted (some
// with spaces in their names, some in a folder below), some refused (not
// ILBM files), some failed (folders named as pictures, which cannot be
// read). The names of those not converted, sorted.
std::vector<std::string> make_batch(const fs::path& dir) {
    std::vector<std::string> not_converted;
    for (int i = 0; i < 300; ++i) {
        const std::string name =
            "pics/" + std::string(i % 3 ? "" : "more/") + "picture " + std::to_string(i) + ".iff";
        if (i % 15 == 1) {
            write_file(dir / name, bytes{'h', 'e', 'l', 'l', 'o'});
            not_converted.push_back(name);
        } else if (i % 30 == 2) {
            fs::create_directories(dir / name);
            not_converted.push_back(name);
        } else {
            copy_example("sunset-4planes-plain.iff", dir / name);
        }
    }
    std::sort(not_converted.begin(), not_converted.end());
    return not_converted;
}

// Which pictures under pics/ have a BMP beside them.
size_t bmps_under(const fs::path& dir) {
    size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "pics"))
        count += e.path().extension() == ".bmp";
    return count;
}

// The batch forms the user's page and the manual page show, over 300
// pictures: those said to convert nothing convert nothing, those said to
// convert every picture do, and the parallel one names exactly the
// pictures not converted.
TEST(documents, the_batch_forms_do_what_the_pages_say) {
    if (windows_program()) GTEST_SKIP() << "POSIX shell forms";
    const std::vector<std::string> on_page =
        shell_examples(source_text("doc/using.md"), "## Many pictures at once");
    ASSERT_EQ(on_page.size(), 3u);
    std::vector<std::string> parallel{on_page[2]};
    parallel.push_back(example_containing(manual_examples(source_text("doc/tarnwick.1")), "xargs"));
    const struct {
        const char* what;
        std::string script;
        bool converts;
    } forms[] = {{"many names a run", on_page[0], false}, {"one name a run", on_page[1], true}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        scratch_dir dir;
        const std::vector<std::string> not_converted = make_batch(dir.path());
        run_script(dir.path(), f.script);
        EXPECT_EQ(bmps_under(dir.path()), f.converts ? 300 - not_converted.size() : 0u);
    }
    for (const std::string& script : parallel) {
        SCOPED_TRACE(script);
        scratch_dir dir;
        const std::vector<std::string> not_converted = make_batch(dir.path());
        const auto [printed, ended_well] = run_script(dir.path(), script);
        std::vector<std::string> named;
        std::istringstream lines(printed);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.starts_with("not converted: ")) << line;
            named.push_back(line.substr(std::string("not converted: ").size()));
        }
        std::sort(named.begin(), named.end());
        EXPECT_EQ(named, not_converted);
        EXPECT_EQ(bmps_under(dir.path()), 300 - not_converted.size());
    }
}

// The pipe example of both pages: the picture through a named pipe gives
// the BMP the file itself gives.
TEST(documents, a_picture_fed_through_a_pipe_as_the_pages_show_converts) {
    if (windows_program()) GTEST_SKIP() << "POSIX named pipes";
    const std::string scripts[] = {
        shell_examples(source_text("doc/using.md"), "## Feeding a pipe").at(0),
        example_containing(manual_examples(source_text("doc/tarnwick.1")), "mkfifo")};
    scratch_dir direct;
    copy_example("sunset-8planes.iff", direct.path() / "sunset.iff");
    ASSERT_EQ(run_tarnwick(direct.path(), {"sunset.iff"}).status, 0);
    const bytes want = read_file(direct.path() / "sunset.iff.bmp");
    for (const std::string& script : scripts) {
        SCOPED_TRACE(script);
        scratch_dir dir;
        copy_example("sunset-8planes.iff", dir.path() / "picture");
        ASSERT_EQ(std::system(("gzip -9nc '" + (dir.path() / "picture").string() + "' > '" +
                               (dir.path() / "sunset.iff.gz").string() + "'")
                                  .c_str()),
                  0);
        const auto [printed, ended_well] = run_script(dir.path(), script);
        EXPECT_TRUE(ended_well);
        EXPECT_TRUE(same_bytes(read_file(dir.path() / "sunset.iff.bmp"), want));
        EXPECT_FALSE(fs::exists(dir.path() / "sunset.iff"));
    }
}

// The Windows README's example, as cmd runs it: the BMP beside the picture
// under its full name with ".bmp" appended. (Its PowerShell loop needs a
// PowerShell, which this machine has not.)
TEST(documents, the_windows_readme_converts_as_it_says) {
    if (!windows_program()) GTEST_SKIP() << "the Windows program";
    const std::string text = source_text("packaging/windows-readme.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\n    tarnwick\.exe C:\\(\S+)\\(\S+\.iff)\n)")));
    const std::string folder = m[1], name = m[2];
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(C:\\(\S+) becomes C:\\(\S+)\.)")));
    EXPECT_EQ(m[2].str(), m[1].str() + ".bmp");
    scratch_dir dir;
    copy_example("sunset-8planes.iff", dir.path() / folder / name);
    const run_result r = run_tarnwick(dir.path(), {folder + "\\" + name});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Saving as " + folder + "\\" + name + ".bmp..."), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir.path() / folder / (name + ".bmp")));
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
