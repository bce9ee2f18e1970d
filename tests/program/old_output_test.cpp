// An existing output through every failure the program can meet while it
// replaces it: whatever the way the name is replaced (a rename, or writing
// into the old file where it has a second link, is reached through a
// symbolic link or lies in a folder that takes no new file), the old file
// is whole afterwards unless the new one is, and nothing is left behind.
// Failures that cannot be made for real come from a library loaded into a
// dynamically linked build of the program (tests/fault_shim.cpp).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "output/bmp_delivery.h"
#include "platform/files.h"
#include "platform/naming.h"
#include "support/file_systems.h"
#include "support/program_runner.h"
#include "support/test_support.h"

namespace {

std::vector<colour> shades(int n) {
    std::vector<colour> c;
    for (int i = 0; i < n; ++i)
        c.push_back({static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i * 5), static_cast<uint8_t>(i * 3)});
    return c;
}

// A picture of 3 MB as a BMP, packed, with `notes` empty chunks before its
// BODY, each of which adds a line to the report.
bytes picture(size_t notes = 0) {
    const int w = 1003, h = 1001;
    std::vector<bytes> chunks{bmhd({.w = w, .h = h, .planes = 5, .compression = 1}), cmap(shades(32))};
    for (size_t i = 0; i < notes; ++i) chunks.push_back(chunk("ANNO", {}));
    chunks.push_back(chunk(
        "BODY",
        byterun1_rows(planar(w, h, 5, [](int x, int y) { return static_cast<uint64_t>(x * 3 + y * 5 + x * y) % 32; }),
                      size_t(plane_row_size(w)))));
    return form(chunks);
}

bool has_partial_file(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".partial-") != std::string::npos) return true;
    return false;
}

nlink_t status_of_links(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_nlink;
}

// A folder that takes no new name, and back: immutable for the superuser,
// whom permissions do not bind, read-only for anyone else. False where the
// file system has no such flag.
bool close_folder(const fs::path& folder, bool closed) {
    if (::geteuid() != 0) return ::chmod(folder.c_str(), closed ? 0555 : 0755) == 0;
    const int file = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    bool done = file >= 0 && ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
    flags = closed ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0;
    if (file >= 0) ::close(file);
    return done;
}

enum class replacing { rename, hard_link, symlink, closed_folder };

struct fault {
    const char* name;
    std::string call;  // for the library: write, open, fdatasync, rename or close
    int error;
    std::string says;            // in the diagnostic; "" where the run ends with the new picture
    bool piped = false;          // the picture comes through a named pipe
    bool closed_stdout = false;  // standard output closed, the report filling its buffer at "Saving as"
    std::string stdout_path;     // standard output sent here
    bool only_into = false;      // met only where the old file is written into: a rename passes it by
};

TEST(old_output, is_whole_old_or_whole_new_through_every_failure) {
#if defined(TARNWICK_SANITIZED) || !defined(FAULT_SHIM)
    GTEST_SKIP() << "the fault library is loaded into the plain build only";
#else
    if (windows_program()) GTEST_SKIP() << "faults are injected on Linux";
    const bytes in = picture();
    scratch_dir reference;
    write_file(reference / "in.iff", in);
    const run_result normal = run_tarnwick(reference.path(), {"in.iff"});
    ASSERT_EQ(normal.status, 0) << normal.err;
    const bytes want = read_file(reference / "in.iff.bmp");
    // A report whose "Saving as" line is the first that does not fit the
    // stream's 4 KiB buffer.
    const size_t before = normal.out.find("Saving as");
    const size_t line = std::string("Unknown Chunk! ANNO\n").size();
    const size_t notes = (4096 - before) / line;
    ASSERT_GT(before + notes * line + std::string("Saving as out/in.iff.bmp...\n").size(), 4096u);
    const bytes long_report = picture(notes);

    const fault faults[] = {
        {"a write error part-way", "write", EIO, "(Input/output error)", false, false, "", true},
        {"a file size limit part-way", "write", EFBIG, "(File too large)", false, false, "", true},
        {"no space part-way, piped", "write", ENOSPC, "(No space left on device)", true, false, "", true},
        {"no space part-way: converted again", "write", ENOSPC, ""},
        {"a write-back error", "fdatasync", EIO, "Could not close file"},
        {"a close error of the new file", "close", EIO, "Could not close file"},
        {"a rename refused", "rename", EPERM, ""},
        {"a failed first open of the old file", "open", EIO,
         "Cannot open file `out/in.iff.bmp' in mode `wb' (Input/output error)", false, false, "", true},
        {"standard output closed", "", 0, "(Bad file descriptor)", false, true},
        {"standard output on a full device", "", 0, "Enforcement failed (No space left on device)", false, false,
         "/dev/full"},
    };
    const struct {
        const char* name;
        replacing way;
    } ways[] = {{"renamed", replacing::rename},
                {"a second link", replacing::hard_link},
                {"a symbolic link", replacing::symlink},
                {"a folder that takes no file", replacing::closed_folder}};
    const bytes old(100000, 0xEE);
    for (const auto& w : ways)
        for (const fault& f : faults) {
            SCOPED_TRACE(testing::Message() << f.name << ", " << w.name);
            scratch_dir dir;
            const fs::path out = dir.path() / "out", temporary = dir.path() / "tmp";
            fs::create_directory(out);
            fs::create_directory(temporary);
            const std::string target = w.way == replacing::symlink ? dir / "target.bmp" : (out / "in.iff.bmp").string();
            write_file(target, old);
            if (w.way == replacing::symlink) fs::create_symlink(target, out / "in.iff.bmp");
            if (w.way == replacing::hard_link) fs::create_hard_link(target, dir / "other link");
            const bytes& file = f.closed_stdout ? long_report : in;
            if (f.piped)
                ASSERT_EQ(::mkfifo((out / "in.iff").c_str(), 0644), 0);
            else
                write_file(out / "in.iff", file);
            if (w.way == replacing::closed_folder && !close_folder(out, true)) {
                std::cout << "  no folder that takes no file here\n";
                continue;
            }
            struct stat st {};
            ::stat(target.c_str(), &st);
            run_options options{.closed_in_and_out = f.closed_stdout,
                                .environment = {{"TARNWICK_EXE", TARNWICK_DYNAMIC_EXE},
                                                {"LD_PRELOAD", FAULT_SHIM},
                                                {"TMPDIR", temporary.string()},
                                                {"TW_FAULT_CALL", f.call},
                                                {"TW_FAULT_ERRNO", std::to_string(f.error)},
                                                {"TW_FAULT_AFTER", std::to_string(64 << 10)},
                                                {"TW_FAULT_INODE", std::to_string(st.st_ino)}}};
            options.stdout_path = f.closed_stdout ? std::string() : !f.stdout_path.empty() ? f.stdout_path : dir / "report";
            std::thread feed;
            if (f.piped) feed = std::thread([&] { write_file((out / "in.iff").string(), file); });
            const run_result r = run_tarnwick(dir.path(), {"out/in.iff"}, options);
            if (feed.joinable()) feed.join();
            close_folder(out, false);

            // Where the fault is met at all, the old file stays.
            const bool kept = !f.says.empty() && !(f.only_into && w.way == replacing::rename);
            const bytes have = read_file(target);
            if (kept) {
                EXPECT_TRUE(same_bytes(have, old));
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
            } else {
                EXPECT_TRUE(same_bytes(have, want));
                EXPECT_EQ(r.status, 0) << r.err;
            }
            EXPECT_EQ(status_of_links(target), w.way == replacing::hard_link ? 2u : 1u);
            EXPECT_FALSE(has_partial_file(out));
            EXPECT_TRUE(fs::is_empty(temporary));
            if (w.way == replacing::symlink) EXPECT_TRUE(fs::is_symlink(out / "in.iff.bmp"));
        }
#endif
}

}  // namespace

namespace {

int inode_flags_of(const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = 0;
    if (file < 0 || ::ioctl(file, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    if (file >= 0) ::close(file);
    return flags;
}

bool set_inode_flags(const std::string& path, int flags) {
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    const bool done = file >= 0 && ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0;
    if (file >= 0) ::close(file);
    return done;
}

// Whether the new file takes the old one's place by a rename, from what
// stands under the name and the folder it lies in; else the old file is
// written into.
TEST(old_output, is_renamed_over_only_where_nothing_but_its_identity_changes) {
    if (windows_program()) GTEST_SKIP() << "the kinds of file are POSIX's";
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        std::function<bool(const scratch_dir&)> make;  // false where this system cannot make it
        bool renamed;
        int carried_flags = 0;  // inode flags the new file must have taken
    } cases[] = {
        {"a plain file of the user's", [](const scratch_dir&) { return true; }, true},
        {"a file with a second link",
         [](const scratch_dir& d) { return ::link((d / "old.bmp").c_str(), (d / "other").c_str()) == 0; }, false},
        {"a symbolic link",
         [](const scratch_dir& d) {
             fs::rename(d / "old.bmp", d / "target");
             return ::symlink("target", (d / "old.bmp").c_str()) == 0;
         },
         false},
        {"a named pipe",
         [](const scratch_dir& d) {
             fs::remove(d / "old.bmp");
             return ::mkfifo((d / "old.bmp").c_str(), 0644) == 0;
         },
         false},
        {"a file the user may not write",
         [root](const scratch_dir& d) { return !root && ::chmod((d / "old.bmp").c_str(), 0444) == 0; }, false},
        {"a file with no-dump and no-atime flags",
         [](const scratch_dir& d) { return set_inode_flags(d / "old.bmp", FS_NODUMP_FL | FS_NOATIME_FL); }, true,
         FS_NODUMP_FL | FS_NOATIME_FL},
        {"an append-only file",
         [](const scratch_dir& d) { return set_inode_flags(d / "old.bmp", FS_APPEND_FL); }, false},
        {"a file in an append-only folder",
         [](const scratch_dir& d) {
             const int flags = inode_flags_of(d.path().string());
             return flags >= 0 && set_inode_flags(d.path().string(), flags | FS_APPEND_FL);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        write_file(dir / "old.bmp", bytes(10, 0xEE));
        ::chmod((dir / "old.bmp").c_str(), 0640);
        if (!c.make(dir)) {
            std::cout << "  cannot make " << c.name << " here\n";
            continue;
        }
        const output_place place(dir / "old.bmp");
        const int file = platform_unnamed_file(place);
        if (file < 0) GTEST_SKIP() << "no unnamed files in " << dir.path();
        const output_look look = platform_look_at(place);
        const delivery d = plan_delivery(look, {.staged = staging_kind::unnamed, .rereadable = true});
        const bool renamed = d.way == delivery_way::rename && platform_dress_like(file, place, look);
        EXPECT_EQ(renamed, c.renamed);
        if (c.carried_flags) {
            int flags = 0;
            ASSERT_EQ(::ioctl(file, FS_IOC_GETFLAGS, &flags), 0);
            EXPECT_EQ(flags & c.carried_flags, c.carried_flags);
        }
        platform_close(file);
        // Flags that would keep the folder from going.
        for (const std::string& p : {dir.path().string(), dir / "old.bmp"}) {
            const int flags = inode_flags_of(p);
            if (flags > 0) set_inode_flags(p, flags & ~(FS_APPEND_FL | FS_IMMUTABLE_FL));
        }
    }
}

// A file that is to replace an old one grants no more than the old one
// until it does: its owner's bits of the old file's, whatever the umask.
TEST(old_output, temporary_file_grants_no_more_than_the_old_one) {
    if (windows_program()) GTEST_SKIP() << "permission bits are POSIX's";
    scratch_dir dir;
    bool stands = true;
    EXPECT_EQ(platform_temporary_mode(output_place(dir / "none.bmp"), stands), 0666u);
    EXPECT_FALSE(stands);
    const output_place place(dir / "old.bmp");
    for (const unsigned mode : {0600u, 0644u, 0400u, 0000u}) {
        write_file(dir / "old.bmp", bytes(10, 0xEE));
        ::chmod((dir / "old.bmp").c_str(), mode);
        EXPECT_EQ(platform_temporary_mode(place, stands), mode & 0600u) << std::oct << mode;
        EXPECT_TRUE(stands);
        std::string entry;
        const int file = platform_temporary_file(place, entry, platform_temporary_mode(place, stands));
        ASSERT_GE(file, 0);
        struct stat st {};
        ::fstat(file, &st);
        EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << mode;
        platform_close(file);
        platform_remove_temporary_file(place, entry);
    }
}

// A run that waits for a reader of a named pipe under the output's name
// holds no signal back: no regular file's bytes are at stake.
TEST(old_output, a_run_waiting_on_a_named_pipe_ends_on_a_signal) {
    if (windows_program()) GTEST_SKIP() << "named pipes are POSIX's";
    scratch_dir dir;
    write_file(dir / "in.iff", picture());
    ASSERT_EQ(::mkfifo((dir / "in.iff.bmp").c_str(), 0644), 0);
    for (const int signal_number : {SIGTERM, SIGINT}) {
        const pid_t child = start_tarnwick(dir.path(), {"in.iff"});
        // Long enough to be waiting in the open.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::kill(child, signal_number);
        int status = 0;
        pid_t ended = 0;
        for (int waited = 0; waited < 5000 && ended == 0; waited += 10) {
            ended = ::waitpid(child, &status, WNOHANG);
            if (ended == 0) ::usleep(10000);
        }
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_EQ(ended, child) << "still running after the signal";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
    }
}

}  // namespace

namespace {

// Without /proc (a chroot, some containers) the unnamed file is linked by
// its descriptor where the program may, else a temporary file takes its
// place: an old output is still replaced in one rename, a new name still
// made, and nothing is left behind.
TEST(old_output, is_replaced_in_one_step_without_proc) {
#ifdef TARNWICK_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs /proc";
#endif
    if (windows_program()) GTEST_SKIP() << "/proc is Linux's";
    if (::geteuid() != 0 || ::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot hide /proc from the program here";
    scratch_dir dir;
    const std::string runner = dir / "without-proc";
    const std::string script =
        "#!/bin/sh\nexec unshare -m sh -c 'mount -t tmpfs none /proc && exec \"$0\" \"$@\"' \"$@\"\n";
    write_file(runner, bytes(script.begin(), script.end()));
    ::chmod(runner.c_str(), 0755);
    fs::create_directory(dir.path() / "out");
    write_file(dir / "out/in.iff", picture());
    const run_options options{.environment = {{"TARNWICK_RUNNER", runner}}};
    run_result r = run_tarnwick(dir.path() / "out", {"in.iff"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes want = read_file(dir / "out/in.iff.bmp");
    write_file(dir / "out/in.iff.bmp", bytes(1000, 0xEE));
    struct stat before {}, after {};
    ::stat((dir / "out/in.iff.bmp").c_str(), &before);
    r = run_tarnwick(dir.path() / "out", {"in.iff"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    ::stat((dir / "out/in.iff.bmp").c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino) << "written into, not replaced";
    EXPECT_TRUE(same_bytes(read_file(dir / "out/in.iff.bmp"), want));
    EXPECT_FALSE(has_partial_file(dir.path() / "out"));
}

}  // namespace

namespace {

// A folder where names can be made but neither replaced nor removed
// (append-only): the old file is written into, and no file of the
// program's own is left there.
TEST(old_output, an_append_only_folder_keeps_no_stray_file) {
    if (windows_program()) GTEST_SKIP() << "inode flags are Linux's";
    scratch_dir dir;
    const fs::path folder = dir.path() / "append-only";
    fs::create_directory(folder);
    write_file((folder / "in.iff").string(), picture());
    write_file((folder / "in.iff.bmp").string(), bytes(1000, 0xEE));
    const int flags = inode_flags_of(folder.string());
    if (flags < 0 || !set_inode_flags(folder.string(), flags | FS_APPEND_FL))
        GTEST_SKIP() << "no append-only folders here";
    const run_result r = run_tarnwick(dir.path(), {"append-only/in.iff"});
    const bytes have = read_file((folder / "in.iff.bmp").string());
    set_inode_flags(folder.string(), flags);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(have.size(), 54u + 3012u * 1001u);
    EXPECT_FALSE(has_partial_file(folder));
}

}  // namespace

namespace {

ino_t inode_at(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

// A file this test may not read (it runs as its user, not as the
// superuser), read by letting itself read it for a moment.
bytes read_unreadable(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    ::chmod(path.c_str(), st.st_mode | S_IRUSR);
    const bytes b = read_file(path);
    ::chmod(path.c_str(), st.st_mode & 07777);
    return b;
}

// An old output its user may write but not read: its bytes cannot be set
// aside, so it is never written into. With one name it is replaced in one
// rename; with a second link the run fails before a byte is written.
TEST(old_output, that_cannot_be_read_is_renamed_over_or_left_whole) {
    if (windows_program()) GTEST_SKIP() << "permissions are POSIX's";
    scratch_dir dir;
    const fs::path folder = dir.path() / "user's";
    fs::create_directory(folder);
    give_to_user(folder);
    write_file((folder / "in.iff").string(), picture());
    const bytes old(100000, 0xEE);
    for (const bool second_link : {false, true}) {
        SCOPED_TRACE(second_link ? "a second link" : "one name");
        const std::string target = (folder / "in.iff.bmp").string();
        write_file(target, old);
        give_to_user(target);
        ::chmod(target.c_str(), 0200);
        if (second_link) fs::create_hard_link(target, folder / "other link");
        const ino_t before = inode_at(target);
        const run_result r = run_tarnwick(folder, {"in.iff"}, {.as_user = true});
        if (second_link) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(without_line_number(r.err),
                      "\nsystem_error@console_io.cpp(N): Cannot read file `in.iff.bmp' to set its bytes aside "
                      "(Permission denied)\n");
            EXPECT_EQ(r.out.find("Saving as"), std::string::npos) << r.out;
            EXPECT_TRUE(same_bytes(read_unreadable(target), old));
            EXPECT_TRUE(same_bytes(read_unreadable((folder / "other link").string()), old));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(inode_at(target), before);
            EXPECT_EQ(fs::file_size(target), 54u + 3012u * 1001u);
            struct stat st {};
            ::stat(target.c_str(), &st);
            EXPECT_EQ(st.st_mode & 07777, 0200u);
        }
        EXPECT_FALSE(has_partial_file(folder));
        fs::remove(target);
        fs::remove(folder / "other link");
    }
}

// A folder deep below `top`, by components of its path (each made and
// opened in the one above, as a whole path this long cannot be), taken
// apart again when it goes.
class deep_folder {
  public:
    deep_folder(const fs::path& top, const std::vector<std::string>& components) : names_(components) {
        folders_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
        for (const std::string& c : names_) {
            ::mkdirat(folders_.back(), c.c_str(), 0755);
            folders_.push_back(::openat(folders_.back(), c.c_str(), O_RDONLY | O_DIRECTORY));
        }
    }
    ~deep_folder() {
        for (size_t i = folders_.size(); i-- > 1;) {
            for (const std::string& name : entries()) ::unlinkat(folders_[i], name.c_str(), 0);
            ::close(folders_[i]);
            ::unlinkat(folders_[i - 1], names_[i - 1].c_str(), AT_REMOVEDIR);
            folders_.pop_back();
        }
        ::close(folders_[0]);
    }

    void put(const std::string& name, const bytes& data) const {
        const int file = ::openat(folders_.back(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, data.data(), data.size()), ssize_t(data.size()));
        ::close(file);
    }
    struct stat status(const std::string& name) const {
        struct stat st {};
        ::fstatat(folders_.back(), name.c_str(), &st, 0);
        return st;
    }
    // The names in the deepest folder.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* folder = ::fdopendir(::dup(folders_.back()));
        while (const dirent* e = folder ? ::readdir(folder) : nullptr)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        if (folder) ::closedir(folder);
        return names;
    }

  private:
    std::vector<std::string> names_;
    std::vector<int> folders_;
};

// However long the folder's path, the new file's temporary name and its
// rename go relative to the folder: an old output with one name is still
// replaced in one step, and nothing is left behind.
TEST(old_output, in_a_folder_of_a_long_path_is_renamed_over) {
    if (windows_program()) GTEST_SKIP() << "the lengths of paths are POSIX's here";
    scratch_dir dir;
    // Components of 200 characters, 4,070 in all: the input's name still
    // fits a path, the temporary name beside the output would not.
    std::vector<std::string> components(20, std::string(200, 'd'));
    components.push_back(std::string(4070 - 20 * 201, 'e'));
    std::string path;
    for (const std::string& c : components) path += (path.empty() ? "" : "/") + c;
    ASSERT_EQ(path.size(), 4070u);
    const deep_folder folder(dir.path(), components);
    folder.put("in.iff", picture());
    folder.put("in.iff.bmp", bytes(1000, 0xEE));
    const ino_t before = folder.status("in.iff.bmp").st_ino;
    const run_result r = run_tarnwick(dir.path(), {path + "/in.iff"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(folder.status("in.iff.bmp").st_ino, before) << "written into, not replaced";
    EXPECT_EQ(uint64_t(folder.status("in.iff.bmp").st_size), 54u + 3012u * 1001u);
    EXPECT_EQ(folder.entries().size(), 2u);
}

// A new name on a disk without space for the BMP gets no file, for the
// superuser as for anyone: the blocks a file system keeps back are not
// space to plan on.
TEST(old_output, a_new_name_on_a_full_disk_gets_no_file) {
    if (windows_program()) GTEST_SKIP() << "mounts are POSIX's";
    const bytes in = picture();
    for (const bool as_user : {false, true}) {
        SCOPED_TRACE(as_user ? "as a user" : "as the superuser");
        scratch_dir dir;
        small_file_system space(dir.path() / "full", in.size() + (1 << 20));
        if (!space.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
        write_file(dir / "full/in.iff", in);
        const run_result r = run_tarnwick(dir.path() / "full", {"in.iff"}, {.as_user = as_user});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find("Saving as"), std::string::npos) << r.out;
        EXPECT_EQ(without_line_number(r.err),
                  "\nsystem_error@console_io.cpp(N): Wrote 0 instead of " + std::to_string(3012 * 1001) +
                      " objects of type uint8_t to file `in.iff.bmp' (No space left on device)\n");
        EXPECT_FALSE(fs::exists(dir / "full/in.iff.bmp"));
        EXPECT_FALSE(has_partial_file(dir.path() / "full"));
    }
}

// A folder that takes no new file, and no temporary folder to be had: the
// rows are gathered in memory and written into the old output, its old
// bytes waiting in memory beside them.
TEST(old_output, without_a_temporary_folder_is_written_into_all_the_same) {
    if (windows_program()) GTEST_SKIP() << "permissions and inode flags are POSIX's";
    scratch_dir dir;
    const fs::path folder = dir.path() / "closed";
    fs::create_directory(folder);
    write_file((folder / "in.iff").string(), picture());
    write_file((folder / "in.iff.bmp").string(), bytes(100000, 0xEE));
    const ino_t before = inode_at((folder / "in.iff.bmp").string());
    if (!close_folder(folder, true)) GTEST_SKIP() << "no folder that takes no file here";
    const run_result r =
        run_tarnwick(dir.path(), {"closed/in.iff"}, {.environment = {{"TMPDIR", (dir / "missing")}}});
    close_folder(folder, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("Saving as closed/in.iff.bmp...\n")) << r.out;
    EXPECT_EQ(inode_at((folder / "in.iff.bmp").string()), before);
    EXPECT_EQ(read_file((folder / "in.iff.bmp").string()).size(), 54u + 3012u * 1001u);
}

}  // namespace
