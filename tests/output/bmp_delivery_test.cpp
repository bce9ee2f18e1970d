// The delivery's one decision: from what stands under the output's name,
// how the rows wait and how much space there is, the way the BMP reaches
// its name.
#include "output/bmp_delivery.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using kind = output_look::kind;
using way = delivery_way;

// 3 << 20 is 3,145,728 bytes. It serves both as the length of the new picture and as the size of
// the plain old file, and the file size limit case sets its limit one byte below it.
constexpr uint64_t bmp = 3 << 20;

// A plain file of the user's with one name, in a folder that lets it be
// replaced, on a disk with space to spare; the rows are the same size.
output_look plain() {
    // The members set here, apart from the kind, are the ones that cases below change one or two
    // at a time, so a case differs from a replaceable file only in what it states. The cast in the
    // last one matters: an int of 32 bits cannot be shifted by 40, and 1 << 40 is 1 TiB, far more
    // than the picture needs.
    return {.what = kind::regular,
            .links = 1,
            .ours = true,
            .readable = true,
            .writable = true,
            .size = bmp,
            .allocated = bmp,
            .folder_renames = true,
            .space = uint64_t{1} << 40};
}

// Applies a change to a fresh copy of plain(), so no case can leak its change into another.
template <class Change>
output_look plain_but(Change change) {
    output_look look = plain();
    change(look);
    return look;
}

// The error also settles out_of_space: ENOSPC sets it, while EIO, EFBIG and 0 leave it false. The
// rows count as rereadable unless a case says otherwise.
delivery_facts staged(staging_kind where, int error = 0) {
    return {.staged = where,
            .staging_error = error,
            .out_of_space = error == ENOSPC,
            .rereadable = true,
            .bytes = bmp};
}

// Starts from facts without a staging error. A case that needs both an error and a change has to
// build its facts itself, as the piped one without space does.
template <class Change>
delivery_facts staged_but(staging_kind where, Change change) {
    delivery_facts facts = staged(where);
    change(facts);
    return facts;
}

TEST(delivery_plan, chooses_the_way_from_one_look) {
    // Relies on the default member values of output_look meaning that nothing stands under the
    // name.
    const output_look nothing{};
    const output_look second_link = plain_but([](output_look& l) { l.links = 2; });
    // The second link rules out a rename, so the picture would have to be written into this file,
    // and there is no room for it to grow.
    const output_look full = plain_but([](output_look& l) {
        l.links = 2;
        l.size = l.allocated = 1000;
        // With no free space, the 1000 bytes the old file holds are all there is for a picture of
        // 3,145,728, which leaves 3,144,728 bytes lacking.
        l.space = 0;
    });
    // Input that came through a pipe cannot be converted a second time, which takes away both
    // second_pass and then_again.
    const auto piped = [](delivery_facts& f) { f.rereadable = false; };
    const struct {
        const char* what;
        output_look look;
        delivery_facts facts;
        way want;
        // A case may stop after its wanted way: it then expects no refusal, error 0 and all three
        // flags false.
        refusal why = refusal::none;
        int error = 0;
        // The cases fill these by position, so "false, true" at the end of one means synced but
        // with nothing set aside. A new member has to go last, or the existing cases shift their
        // meaning.
        bool set_aside = false, sync = false, then_again = false;
    } cases[] = {
        // A new name.
        {"nothing there, an unnamed file", nothing, staged(staging_kind::unnamed), way::link},
        {"nothing there, a temporary file", nothing, staged(staging_kind::temporary), way::link},
        {"nothing there, rows in the temporary folder", nothing, staged(staging_kind::elsewhere),
         way::write_into},
        {"nothing there, rows in memory", nothing, staged(staging_kind::memory), way::write_into},
        {"nothing there, no links on this file system", nothing,
         staged_but(staging_kind::temporary, [](delivery_facts& f) { f.link_refused = true; }),
         way::write_into},
        {"a link that leads nowhere", {.link = true}, staged(staging_kind::unnamed), way::write_into},
        // A plain file of the user's: replaced in one step, where the rows
        // wait beside it.
        {"a plain file", plain(), staged(staging_kind::unnamed), way::rename, refusal::none, 0, false, true},
        {"a plain file, a temporary file", plain(), staged(staging_kind::temporary), way::rename,
         refusal::none, 0, false, true},
        {"a plain file the user may write but not read",
         plain_but([](output_look& l) { l.readable = false; }), staged(staging_kind::unnamed), way::rename,
         refusal::none, 0, false, true},
        {"a plain file, rows in the temporary folder", plain(), staged(staging_kind::elsewhere),
         way::write_into, refusal::none, 0, true, true, true},
        {"a plain file, rows in memory", plain(), staged(staging_kind::memory), way::write_into,
         refusal::none, 0, true, true},
        {"a plain file whose rename was refused", plain(),
         staged_but(staging_kind::unnamed, [](delivery_facts& f) { f.rename_refused = true; }),
         way::write_into, refusal::none, 0, true, true, true},
        {"a plain file whose attributes the new one cannot carry", plain(),
         staged_but(staging_kind::unnamed, [](delivery_facts& f) { f.not_dressed = true; }), way::write_into,
         refusal::none, 0, true, true, true},
        {"a plain file in an append-only folder", plain_but([](output_look& l) { l.folder_renames = false; }),
         staged(staging_kind::unnamed), way::write_into, refusal::none, 0, true, true, true},
        // Anything else: written into, its old bytes set aside, then synced.
        {"a file with a second link", second_link, staged(staging_kind::unnamed), way::write_into,
         refusal::none, 0, true, true, true},
        {"a file with a second link, piped", second_link, staged_but(staging_kind::unnamed, piped),
         way::write_into, refusal::none, 0, true, true, false},
        {"a symbolic link to a file", plain_but([](output_look& l) { l.link = true; }),
         staged(staging_kind::unnamed), way::write_into, refusal::none, 0, true, true, true},
        {"another user's file", plain_but([](output_look& l) { l.ours = false; }),
         staged(staging_kind::unnamed), way::write_into, refusal::none, 0, true, true, true},
        {"an empty file with a second link", plain_but([](output_look& l) { l.links = 2, l.size = 0; }),
         staged(staging_kind::unnamed), way::write_into, refusal::none, 0, false, true, true},
        {"a device", {.what = kind::other, .writable = true}, staged(staging_kind::unnamed), way::write_into},
        // The open says why what may not be written is refused.
        {"a file the user may not write", plain_but([](output_look& l) { l.writable = false; }),
         staged(staging_kind::unnamed), way::write_into, refusal::none, 0, true, true, true},
        // Old bytes that cannot be read cannot be put back: no byte is written.
        {"a file with a second link the user may not read", plain_but([](output_look& l) {
             // Both changes are needed for a refusal. With only the second link the old bytes are
             // set aside and the file written into; with only the reading denied the file is
             // replaced by a rename, which needs no copy of the old bytes.
             l.links = 2;
             l.readable = false;
         }),
         staged(staging_kind::unnamed), way::refuse, refusal::unreadable, EACCES},
        // Space and the file size limit.
        {"no space over the old file: converted again into it", full, staged(staging_kind::unnamed),
         way::second_pass},
        {"no space over the old file, piped", full, staged_but(staging_kind::unnamed, piped), way::refuse,
         refusal::short_write, ENOSPC},
        {"no space over the old file, rows in memory", full, staged(staging_kind::memory), way::refuse,
         refusal::short_write, ENOSPC},
        {"a file size limit below the picture", second_link,
         staged_but(staging_kind::unnamed, [](delivery_facts& f) { f.size_limit = bmp - 1; }), way::refuse,
         refusal::short_write, EFBIG},
        // The rows did not all reach their file.
        {"a write error", plain(), staged(staging_kind::unnamed, EIO), way::refuse, refusal::short_write,
         EIO},
        {"the file size limit", plain(), staged(staging_kind::unnamed, EFBIG), way::refuse,
         refusal::short_write, EFBIG},
        {"no space, a new name: nothing to make up for it", nothing, staged(staging_kind::unnamed, ENOSPC),
         way::refuse, refusal::short_write, ENOSPC},
        {"no space, an old file: its space may", plain(), staged(staging_kind::unnamed, ENOSPC),
         way::second_pass},
        {"no space, an old file, piped", plain(),
         [&] {
             // Built and called on the spot because staged_but takes no error. The change to
             // rereadable leaves the out_of_space that ENOSPC set as it is.
             delivery_facts f = staged(staging_kind::unnamed, ENOSPC);
             piped(f);
             return f;
         }(),
         way::refuse, refusal::short_write, ENOSPC},
        {"no space, an old file it cannot read", plain_but([](output_look& l) { l.readable = false; }),
         staged(staging_kind::unnamed, ENOSPC), way::refuse, refusal::unreadable, EACCES},
        // The rows let go for a second pass: the name looked at again.
        {"let go, space over the old file", plain(), staged(staging_kind::dropped, ENOSPC), way::second_pass,
         refusal::none, 0, true, true},
        {"let go, no space even so", full, staged(staging_kind::dropped, ENOSPC), way::refuse,
         refusal::short_write, ENOSPC},
        {"let go, a device",
         {.what = kind::other, .writable = true},
         staged(staging_kind::dropped, ENOSPC),
         way::second_pass},
        {"let go, the old file gone meanwhile", nothing, staged(staging_kind::dropped, ENOSPC), way::refuse,
         refusal::short_write, ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const delivery d = plan_delivery(c.look, c.facts);
        EXPECT_EQ(d.way, c.want);
        EXPECT_EQ(d.why, c.why);
        EXPECT_EQ(d.error, c.error);
        // The reason and the error are compared for every case, so a way that delivers must also
        // carry none and 0. The flags below describe a write into the name or a rename, which a
        // refusal never reaches.
        if (d.way == way::refuse) continue;
        EXPECT_EQ(d.set_aside, c.set_aside);
        EXPECT_EQ(d.sync, c.sync);
        EXPECT_EQ(d.then_again, c.then_again);
    }
}

}  // namespace

#ifdef _WIN32
#include <windows.h>

#include "common/console_io.h"
#include "support/test_support.h"

namespace {

// An old BMP that another program holds open, as a viewer does: the new one
// takes its place where the system lets a rename replace an open file, and
// else the run fails with the old file whole.
TEST(delivery, over_a_file_another_program_holds_open) {
    // A row of 5 pixels takes 15 bytes, padded to 16, so the picture has 48 bytes of pixels and
    // its file 54 + 48 = 102. The old file's 1000 bytes cannot be mistaken for it.
    constexpr int32_t w = 5, h = 3;
    scratch_dir dir;
    const std::string name = dir / "held.bmp";
    const bytes old(1000, 0xEE);
    const struct {
        const char* what;
        // Neither mode shares writing, so opening the old file to write into it fails while the
        // viewer has it. Sharing deletion is what may let a rename replace it.
        DWORD share;
    } viewers[] = {{"shared for reading", FILE_SHARE_READ},
                   {"shared for reading and deleting", FILE_SHARE_READ | FILE_SHARE_DELETE}};
    for (const auto& v : viewers) {
        SCOPED_TRACE(v.what);
        write_file(name, old);
        const HANDLE viewer =
            ::CreateFileA(name.c_str(), GENERIC_READ, v.share, nullptr, OPEN_EXISTING, 0, nullptr);
        // Without the viewer's handle the rest would prove nothing, so the test stops here.
        ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
        std::string failed;
        {
            // The inner block ends the staging and the place before the viewer closes and the
            // folder's file is examined.
            const output_place place(name);
            const std::unique_ptr<bmp_staging> staged = make_staging(place, w, h);
            const bytes row(static_cast<size_t>(bmp_row_bytes(w)) * h, 0x42);
            staged->write(row.data(), row.size(), 0);
            // The capture has to be ended on both paths, since a second one cannot start while it
            // runs; the catch below falls through to that call.
            testing::internal::CaptureStdout();
            try {
                deliver_bmp(*staged, place, {});
            } catch (const failure& f) {
                failed = f.message;
            }
            testing::internal::GetCapturedStdout();
        }
        ::CloseHandle(viewer);
        // Read only once the viewer is closed, so that its share mode has no part in the result.
        const bytes have = read_file(name);
        // Either outcome passes, as the system decides which one happens, but each must be
        // complete: the new picture at its full length, or the old file unchanged with the
        // diagnostic of a refused open.
        if (failed.empty()) {
            EXPECT_EQ(have.size(), bmp_headers_bytes + size_t(bmp_row_bytes(w)) * h);
            std::cout << "  " << v.what << ": replaced\n";
        } else {
            EXPECT_EQ(failed, "Cannot open file `" + name + "' in mode `wb' (Permission denied)");
            EXPECT_TRUE(same_bytes(have, old));
            std::cout << "  " << v.what << ": refused, the old file kept\n";
        }
        ::DeleteFileA(name.c_str());
    }
}

}  // namespace
#endif
