// The rows as they wait in every kind of staging, and as the delivery
// gives them the output's name over whatever stands there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>

#include "common/console_io.h"
#include "output/bmp_delivery.h"
#include "output/bmp_staging.h"
#include "platform/files.h"
#include "platform/naming.h"
#include "support/test_support.h"

namespace {

constexpr int32_t width = 5;  // rows of 16 bytes, the last one padding
constexpr int32_t height = 6;

bytes pixels() {
    bytes p(static_cast<size_t>(bmp_row_bytes(width) * height));
    for (size_t i = 0; i < p.size(); ++i) p[i] = i % 16 == 15 ? 0 : static_cast<uint8_t>(i + 1);
    return p;
}

bytes whole_file() {
    bytes file(bmp_headers_bytes);
    put_bmp_headers(make_bmp_headers(width, height), file.data());
    const bytes p = pixels();
    file.insert(file.end(), p.begin(), p.end());
    return file;
}

// The rows as the pipeline hands them over: the top rows first, in two
// bands, built in place or written; the second written in three pieces, the
// middle one across a row's end.
void fill(bmp_sink& sink) {
    const bytes p = pixels();
    const uint64_t row = uint64_t(bmp_row_bytes(width));
    for (const uint32_t first : {0u, 3u}) {
        const uint64_t at = bmp_band_offset(height, row, first, 3);
        if (sink.in_place()) {
            std::memcpy(sink.rows_at(at, 3 * row), p.data() + at, 3 * row);
        } else if (first == 0) {
            sink.write(p.data() + at, 3 * row, at);
        } else {
            const write_piece pieces[] = {
                {p.data() + at, 5}, {p.data() + at + 5, row + 3}, {p.data() + at + row + 8, 2 * row - 8}};
            sink.write_pieces(pieces, 3, at);
        }
    }
}

// Delivers the staged rows, converting them again as often as asked; the
// report, and the diagnostic of a failure ("" when none).
std::pair<std::string, std::string> deliver(bmp_staging& staged, const output_place& place) {
    testing::internal::CaptureStdout();
    std::string failed;
    try {
        deliver_bmp(staged, place, [](bmp_sink& again) { fill(again); });
    } catch (const failure& f) {
        failed = f.message;
    }
    return {testing::internal::GetCapturedStdout(), failed};
}

// Stages the picture's rows for `output` in the first kind from `kind` on
// and delivers them; nothing where that kind cannot be made there.
std::optional<std::pair<std::string, std::string>> stage_and_deliver(const std::string& output,
                                                                     staging_kind kind) {
    const output_place place(output);
    const std::unique_ptr<bmp_staging> staged = make_staging(place, width, height, kind);
    if (staged->kind() != kind) return std::nullopt;
    fill(*staged);
    return deliver(*staged, place);
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

// Whatever stands under the name, from every kind of staging, the picture
// lands where opening the name for writing would put it, and an existing
// file keeps its inode and links.
TEST(bmp_staging, delivers_under_whatever_stands_at_the_name) {
    scratch_dir dir;
    const struct {
        const char* name;
        staging_kind kind;
    } kinds[] = {{"unnamed file", staging_kind::unnamed},
                 {"temporary file", staging_kind::temporary},
                 {"file in the temporary folder", staging_kind::elsewhere},
                 {"memory", staging_kind::memory}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        if (!stage_and_deliver(dir / "probe.bmp", kind.kind)) {
            std::cout << "  no " << kind.name << " in " << dir.path() << "\n";
            continue;
        }
        fs::remove(dir / "probe.bmp");
        const auto run = [&](const std::string& output) { return *stage_and_deliver(output, kind.kind); };

        EXPECT_EQ(run(dir / "new.bmp"),
                  std::make_pair("Saving as " + (dir / "new.bmp") + "...\n", std::string()));
        EXPECT_TRUE(same_bytes(read_file(dir / "new.bmp"), whole_file()));

        // A file of one name: the new one takes its place, with its mode,
        // where it is staged beside it.
        write_file(dir / "only.bmp", bytes(1000, 0xEE));
        ::chmod((dir / "only.bmp").c_str(), 0604);
        const ino_t replaced = inode_of(dir / "only.bmp");
        EXPECT_EQ(run(dir / "only.bmp").second, "");
        EXPECT_TRUE(same_bytes(read_file(dir / "only.bmp"), whole_file()));
        struct stat only {};
        ::stat((dir / "only.bmp").c_str(), &only);
        EXPECT_EQ(only.st_mode & 07777, 0604u);
        const bool beside = kind.kind == staging_kind::unnamed || kind.kind == staging_kind::temporary;
        EXPECT_EQ(only.st_ino != replaced, beside);

        // One of two links: written into.
        write_file(dir / "old.bmp", bytes(1000, 0xEE));
        fs::create_hard_link(dir / "old.bmp", dir / "second link");
        const ino_t inode = inode_of(dir / "old.bmp");
        EXPECT_EQ(run(dir / "old.bmp").second, "");
        EXPECT_EQ(inode_of(dir / "old.bmp"), inode);
        EXPECT_TRUE(same_bytes(read_file(dir / "second link"), whole_file()));

        fs::create_symlink(dir / "target.bmp", dir / "dangling.bmp");
        EXPECT_EQ(run(dir / "dangling.bmp").second, "");
        EXPECT_TRUE(fs::is_symlink(dir / "dangling.bmp"));
        EXPECT_TRUE(same_bytes(read_file(dir / "target.bmp"), whole_file()));

        fs::create_directory(dir / "folder.bmp");
        EXPECT_EQ(run(dir / "folder.bmp"),
                  std::make_pair(std::string(), "Cannot open file `" + (dir / "folder.bmp") +
                                                    "' in mode `wb' (Is a directory)"));
        EXPECT_TRUE(fs::is_empty(dir / "folder.bmp"));

        // No temporary file is left, whatever became of the picture.
        for (const auto& e : fs::directory_iterator(dir.path())) {
            EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
            fs::remove_all(e.path());
        }
    }
}

// A child that makes a temporary file in `dir` and raises `signal_number`,
// the signal ignored first where `ignored`; its wait status.
int status_after_signal(const scratch_dir& dir, int signal_number, bool ignored) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (ignored) ::signal(signal_number, SIG_IGN);
        std::string entry;
        const output_place place(dir / "out.bmp");
        if (platform_temporary_file(place, entry) < 0) ::_exit(2);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::raise(signal_number);
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// A temporary file goes with the program that a signal ends, and the signal
// ends it as it would have; an ignored signal stays ignored.
TEST(bmp_staging, a_temporary_file_goes_with_a_program_ended_by_a_signal) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM, SIGXCPU}) {
        SCOPED_TRACE(signal_number);
        scratch_dir dir;
        const int status = status_after_signal(dir, signal_number, false);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    scratch_dir dir;
    const int status = status_after_signal(dir, SIGHUP, true);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

// Where there are no unnamed files: a temporary file beside the output,
// whose name fits however long the output's is, made as any new file is:
// with the permissions a folder's default ACL gives.
TEST(bmp_staging, temporary_files_are_made_as_any_new_file) {
    scratch_dir dir;
    const std::string long_name = dir / (std::string(246, 'n') + ".bmp");
    const auto delivered = stage_and_deliver(long_name, staging_kind::temporary);
    ASSERT_TRUE(delivered) << std::strerror(errno);
    EXPECT_EQ(delivered->second, "");
    EXPECT_TRUE(same_bytes(read_file(long_name), whole_file()));

    // Group read and write by default, other users nothing: user::rw-,
    // group::rw-, mask::rw-, other::---.
    const uint8_t acl[] = {2,    0,    0,    0,    1,    0,    6,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                           4,    0,    6,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0,    6,    0,
                           0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF};
    const fs::path folder = dir.path() / "shared";
    fs::create_directory(folder);
    if (::setxattr(folder.c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
        GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    const int plain = ::open((folder / "plain.bmp").c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(plain, 0);
    ::close(plain);
    const auto made = stage_and_deliver(folder / "made.bmp", staging_kind::temporary);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->second, "");
    struct stat want {
    }, have{};
    ::stat((folder / "plain.bmp").c_str(), &want);
    ::stat((folder / "made.bmp").c_str(), &have);
    EXPECT_EQ(have.st_mode, want.st_mode);
    uint8_t want_acl[64], have_acl[64];
    const ssize_t want_size =
        ::getxattr((folder / "plain.bmp").c_str(), "system.posix_acl_access", want_acl, 64);
    const ssize_t have_size =
        ::getxattr((folder / "made.bmp").c_str(), "system.posix_acl_access", have_acl, 64);
    EXPECT_EQ(have_size, want_size);
    if (have_size == want_size && want_size > 0)
        EXPECT_EQ(std::memcmp(have_acl, want_acl, static_cast<size_t>(want_size)), 0);
}

#ifdef __linux__
// On ext4 a large new file's blocks are set aside before its rows come,
// without making it any longer than what is written, unless a file size
// limit would stop the picture short.
TEST(bmp_staging, a_new_file_has_its_blocks_before_its_rows) {
    scratch_dir dir;
    const output_place place(dir / "out.bmp");
    const int probe = platform_unnamed_file(place);
    if (probe < 0) GTEST_SKIP() << "no unnamed files in " << dir.path();
    struct statfs fs {};
    const bool ext4 = ::fstatfs(probe, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
    platform_close(probe);
    if (!ext4) GTEST_SKIP() << "blocks are set aside on ext4 only, not in " << dir.path();

    struct rlimit unlimited {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    const uint64_t large = bmp_headers_bytes + uint64_t(bmp_row_bytes(1024)) * 256;  // 768 KiB of pixels
    const struct {
        const char* what;
        int32_t w, h;
        rlim_t limit;
        bool reserved;
    } cases[] = {
        {"a large picture", 1024, 256, unlimited.rlim_cur, true},
        {"a file size limit below it", 1024, 256, large - 1, false},
        {"a picture just under 256 KiB", 256, 341, unlimited.rlim_cur, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t total = bmp_headers_bytes + uint64_t(bmp_row_bytes(c.w)) * uint64_t(c.h);
        struct rlimit limit = unlimited;
        limit.rlim_cur = c.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const int file = platform_unnamed_file(place);
        const bmp_staging staged(place, c.w, c.h, staging_kind::unnamed, file);
        ::setrlimit(RLIMIT_FSIZE, &unlimited);
        struct stat st {};
        ASSERT_EQ(::fstat(file, &st), 0);
        EXPECT_EQ(st.st_size, off_t{bmp_headers_bytes});
        EXPECT_EQ(uint64_t(st.st_blocks) * 512 >= total, c.reserved) << st.st_blocks;
    }
}
#endif

// Writes that fail: an existing output is kept unless the failure is lack
// of space, which the old file's space, freed by letting the staged rows go,
// makes up.
TEST(bmp_staging, failed_writes_keep_or_make_up_for_the_old_file) {
    scratch_dir dir;
    const std::string out = dir / "out.bmp";
    const output_place place(out);
    const std::string pixel_count = std::to_string(pixels().size());
    const struct {
        const char* what;
        const char* file;  // stands in for the unnamed file
        int mode;
        std::string report, diagnostic;
        bool kept;  // the old file left as it was; else the new picture is there
    } cases[] = {
        {"a write error", "/dev/null", O_RDONLY, "",
         "Wrote 0 instead of " + pixel_count + " objects of type uint8_t to file `" + out +
             "' (Bad file descriptor)",
         true},
        {"lack of space", "/dev/full", O_RDWR, "Saving as " + out + "...\n", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(out, bytes(1000, 0xEE));
        bmp_staging staged(place, width, height, staging_kind::unnamed, ::open(c.file, c.mode));
        fill(staged);
        EXPECT_EQ(deliver(staged, place), std::make_pair(c.report, c.diagnostic));
        EXPECT_TRUE(same_bytes(read_file(out), c.kept ? bytes(1000, 0xEE) : whole_file()));
    }

    // A name that leads to a full device: the count is what reached it.
    fs::remove(out);
    fs::create_symlink("/dev/full", out);
    const auto full = stage_and_deliver(out, staging_kind::unnamed);
    if (!full) GTEST_SKIP() << "no unnamed files in " << dir.path();
    EXPECT_EQ(*full, std::make_pair("Saving as " + out + "...\n",
                                    "Wrote 0 instead of 1 objects of type my_bmp_header to file `" + out +
                                        "' (No space left on device)"));
}

}  // namespace

namespace {

// A picture held in memory goes out through a stream, as "wb" writes it:
// the headers and a picture of no rows empty a longer old file, and a
// device that takes nothing shows in the counts of the write or the close
// that met it.
TEST(bmp_staging, a_picture_in_memory_is_written_through_a_stream) {
    scratch_dir dir;
    const std::string out = dir / "out.bmp";
    write_file(out, bytes(1000, 0xEE));
    {
        const output_place place(out);
        bmp_staging staged(place, width, 0, staging_kind::memory, -1);
        EXPECT_EQ(deliver(staged, place).second, "");
    }
    bytes headers(bmp_headers_bytes);
    put_bmp_headers(make_bmp_headers(width, 0), headers.data());
    EXPECT_TRUE(same_bytes(read_file(out), headers));

    fs::remove(out);
    fs::create_symlink("/dev/full", out);
    const output_place place(out);
    const struct {
        int32_t w, h;
        std::string says;
    } cases[] = {
        // What the stream's buffer took goes out only as it is closed.
        {width, height, "Could not close file `" + out + "' (No space left on device)"},
        {1024, 512, " instead of 1572864 objects of type uint8_t to file `" + out + "' (No space left on device)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        bmp_staging staged(place, c.w, c.h, staging_kind::memory, -1);
        staged.rows_at(0, 1);
        const std::string diagnostic = deliver(staged, place).second;
        EXPECT_NE(diagnostic.find(c.says), std::string::npos) << diagnostic;
    }
}

}  // namespace
