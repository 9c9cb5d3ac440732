/*
 * Tests the read_file and write_file tools, which take JSON arguments and return either text or an
 * error message. Each test builds files, folders, links or FIFOs under a TempDir, calls a tool,
 * and compares one outcome string, the text or "error: " plus the message, with what is expected.
 * The cases cover argument checks, byte counts, created parent folders, relative names, the
 * system's reason on failure, UTF-8 checks, the 64 MiB read bound, links at the last name, and
 * writes confined to a workspace folder. The last test runs in a child process because the seccomp
 * filter it installs cannot be removed.
 */
#include "tools/file_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "support/temp_dir.hpp"

namespace pavonix::tools {
namespace {

using platform::Json;
using test::read_file_bytes;
using test::TempDir;
using test::WorkingDirectory;
using test::write_file_bytes;

// 64 shifted left by 20 is 67,108,864 bytes; the read test probes exactly this size and one byte
// more.
constexpr std::size_t kLimit = std::size_t{64} << 20;

// Folds success and failure into one string so a single EXPECT_EQ checks either, e.g. a refused
// call gives "error: Missing 'path' argument".
std::string outcome(const Result<std::string>& result) {
  return result ? *result : "error: " + result.error().message;
}

TEST(FileOps, RefusesCallsWithoutTextArguments) {
  struct Case {
    Json arguments;
    const char* read_error;
    const char* write_error;
  };
  // A path that is not a string, and arguments that are not an object at all (array, string,
  // null), are all refused as a missing path.
  const Case cases[] = {
      {Json::object(), "Missing 'path' argument", "Missing 'path' argument"},
      {Json{{"path", 5}}, "Missing 'path' argument", "Missing 'path' argument"},
      {Json{{"path", nullptr}, {"content", "x"}}, "Missing 'path' argument",
       "Missing 'path' argument"},
      {Json{{"content", "x"}}, "Missing 'path' argument", "Missing 'path' argument"},
      // the path is looked at first; then the content must be text too
      {Json{{"path", "/nonexistent/x"}}, nullptr, "Missing 'content' argument"},
      {Json{{"path", "/nonexistent/x"}, {"content", 5}}, nullptr, "Missing 'content' argument"},
      {Json{{"path", "/nonexistent/x"}, {"content", Json::array()}}, nullptr,
       "Missing 'content' argument"},
      {Json::array({"/etc/hostname"}), "Missing 'path' argument", "Missing 'path' argument"},
      {Json("/etc/hostname"), "Missing 'path' argument", "Missing 'path' argument"},
      {Json(nullptr), "Missing 'path' argument", "Missing 'path' argument"},
  };
  for (const auto& c : cases) {
    // Rows with a valid path but bad content have no read expectation, since read_file ignores
    // content and would then fail on the absent file instead.
    if (c.read_error) {
      EXPECT_EQ(outcome(read_file(c.arguments)), std::string("error: ") + c.read_error)
          << c.arguments.dump();
    }
    EXPECT_EQ(outcome(write_file(c.arguments)), std::string("error: ") + c.write_error)
        << c.arguments.dump();
  }
}

TEST(FileOps, WritesCountBytesAndCreateMissingDirectories) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string content;
    const char* reported_size;
  };
  // Sizes are bytes, not characters: the two-byte sequence reports 2, and the string with an
  // embedded NUL keeps all 3 bytes because it is built with an explicit length.
  const Case cases[] = {
      {(dir / "plain.txt").string(), "hello", "5"},
      {(dir / "a" / "b" / "c" / "nested.txt").string(), "deep", "4"},
      {(dir / "empty.txt").string(), "", "0"},
      // two bytes in UTF-8, one character
      {(dir / "umlaut.txt").string(), "\xC3\xBC", "2"},
      {(dir / "nul.bin").string(), std::string("a\0b", 3), "3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(write_file(Json{{"path", c.path}, {"content", c.content}})),
              "Written " + std::string(c.reported_size) + " bytes to " + c.path);
    // The nested case also checks that a/b/c were created on the way.
    EXPECT_TRUE(std::filesystem::is_regular_file(c.path)) << c.path;
    EXPECT_EQ(read_file_bytes(c.path), c.content) << c.path;
  }
}

TEST(FileOps, WriteReplacesTheWholeContent) {
  TempDir dir;
  const std::string path = (dir / "f.txt").string();
  write_file_bytes(path, "a much longer previous content");
  // ASSERT so the read below only runs after a successful write; finding only "new" shows the
  // longer old content was truncated, not overwritten in place.
  ASSERT_TRUE(write_file(Json{{"path", path}, {"content", "new"}}));
  EXPECT_EQ(read_file_bytes(path), "new");
}

TEST(FileOps, BareFileNamesAreRelativeToTheWorkingDirectory) {
  TempDir dir;
  // Switches the process's working directory to the temp folder; the message then echoes the name
  // as given, "bare.txt", not a resolved path.
  WorkingDirectory inside(dir.path());
  EXPECT_EQ(outcome(write_file(Json{{"path", "bare.txt"}, {"content", "x"}})),
            "Written 1 bytes to bare.txt");
  EXPECT_EQ(outcome(read_file(Json{{"path", "bare.txt"}})), "x");
  EXPECT_EQ(read_file_bytes(dir / "bare.txt"), "x");
}

TEST(FileOps, ReportsTheSystemsReasonWhenWritingFails) {
  TempDir dir;
  write_file_bytes(dir / "file", "x");
  std::filesystem::create_directory(dir / "directory");
  // "file" is a regular file, so making "file/sub" fails with ENOTDIR, which is reported from the
  // folder-creation step before any write.
  const std::string under_file = (dir / "file" / "sub" / "x.txt").string();
  const std::string on_directory = (dir / "directory").string();
  // Embedded NUL after "x"; the check at the end proves the shortened name "x" was never created.
  const std::string with_nul = (dir / "x").string() + std::string("\0y", 2);

  EXPECT_EQ(outcome(write_file(Json{{"path", under_file}, {"content", "x"}})),
            "error: Failed to create directory: Not a directory");
  EXPECT_EQ(outcome(write_file(Json{{"path", on_directory}, {"content", "x"}})),
            "error: Failed to write file '" + on_directory + "': Is a directory");
  // A NUL would cut the name short and write a different file.
  EXPECT_EQ(outcome(write_file(Json{{"path", with_nul}, {"content", "x"}})),
            "error: Failed to write file '" + with_nul + "': file name contains a NUL byte");
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(FileOps, ReadsContentUnchangedAndRefusesWhatIsNotUtf8Text) {
  TempDir dir;
  // Leading spaces, a tab, a multibyte UTF-8 sequence and trailing blank lines all have to come
  // back byte for byte.
  const std::string text = "  line one\n\tline two \xE2\x82\xAC\n\n";
  write_file_bytes(dir / "text.txt", text);
  // The last byte stands alone with no continuation bytes, so the content is not valid UTF-8.
  write_file_bytes(dir / "latin1.txt", "caf\xE9");
  // A real file named "a" exists, so if the NUL name were cut short the read would succeed; the
  // expected error proves it was refused.
  write_file_bytes(dir / "a", "not this one");
  std::filesystem::create_directory(dir / "directory");
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::string missing = (dir / "missing.txt").string();
  const std::string latin1 = (dir / "latin1.txt").string();
  const std::string directory = (dir / "directory").string();
  const std::string with_nul = (dir / "a").string() + std::string("\0b", 2);
  const Case cases[] = {
      {(dir / "text.txt").string(), text},
      {missing, "error: Failed to read file '" + missing + "': No such file or directory"},
      {latin1, "error: Failed to read file '" + latin1 + "': stream did not contain valid UTF-8"},
      {directory, "error: Failed to read file '" + directory + "': Is a directory"},
      {with_nul, "error: Failed to read file '" + with_nul + "': file name contains a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_file(Json{{"path", c.path}})), c.expected);
}

TEST(FileOps, ReadingStopsAt64MiB) {
  TempDir dir;
  const std::string at_limit = (dir / "at-limit").string();
  const std::string past_limit = (dir / "past-limit").string();
  // Sparse files: their zero bytes are valid UTF-8 text.
  write_file_bytes(at_limit, "");
  write_file_bytes(past_limit, "");
  // truncate grows the empty files to kLimit and kLimit + 1 bytes without writing data; the holes
  // read back as zero bytes.
  ASSERT_EQ(::truncate(at_limit.c_str(), static_cast<off_t>(kLimit)), 0);
  ASSERT_EQ(::truncate(past_limit.c_str(), static_cast<off_t>(kLimit + 1)), 0);

  auto whole = read_file(Json{{"path", at_limit}});
  ASSERT_TRUE(whole) << whole.error().message;
  // A file of exactly kLimit bytes is still read whole; only one byte more is refused.
  EXPECT_EQ(whole->size(), kLimit);
  // Assigning a small result releases the 64 MiB buffer before the next read.
  whole = Result<std::string>("");  // frees the 64 MiB

  EXPECT_EQ(outcome(read_file(Json{{"path", past_limit}})),
            "error: Failed to read file '" + past_limit + "': file is larger than 64 MiB");
  // An endless device reports no size; the bound holds on what was read.
  EXPECT_EQ(outcome(read_file(Json{{"path", "/dev/zero"}})),
            "error: Failed to read file '/dev/zero': file is larger than 64 MiB");
}

TEST(FileOps, FifosWithoutPeerDoNotHang) {
  TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  // Mode 0600; no other process opens the FIFO, so each call has no peer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes: the read sees the end at once.
  EXPECT_EQ(outcome(read_file(Json{{"path", fifo}})), "");
  // Nobody reads: the write is refused instead of waiting for a reader.
  EXPECT_EQ(outcome(write_file(Json{{"path", fifo}, {"content", "x"}})),
            "error: Failed to write file '" + fifo + "': No such device or address");
}

// A link at the last name would send the write wherever it points, so it is refused, confined
// or not. Links before the last name are followed as usual (within the workspace, confined).
TEST(FileOps, WriteFileRefusesALinkAtTheLastNameInEveryMode) {
  namespace fs = std::filesystem;
  TempDir dir;
  write_file_bytes(dir / "target.txt", "original");
  fs::create_directory(dir / "sub");
  // The four links cover an absolute target, a relative target, a target that does not exist, and
  // a folder named relatively.
  fs::create_symlink(dir / "target.txt", dir / "link");
  fs::create_symlink("target.txt", dir / "relative-link");
  fs::create_symlink(dir / "missing.txt", dir / "dangling");
  fs::create_directory_symlink("sub", dir / "sub-link");
  // Each pass runs once unconfined (default WriteConfinement) and once confined to the temp
  // folder.
  for (const WriteConfinement& confinement :
       {WriteConfinement{}, WriteConfinement{true, dir.path()}}) {
    SCOPED_TRACE(confinement.confined ? "confined" : "unconfined");
    for (const char* name : {"link", "relative-link", "dangling"}) {
      const std::string path = (dir / name).string();
      EXPECT_EQ(outcome(write_file(Json{{"path", path}, {"content", "x"}}, confinement)),
                "error: Failed to write file '" + path +
                    "': it is a symbolic link, and write_file does not write through links");
    }
    // A link in the middle of the path is followed, so the file lands in "sub".
    const std::string through = (dir / "sub-link" / "note.txt").string();
    EXPECT_EQ(outcome(write_file(Json{{"path", through}, {"content", "x"}}, confinement)),
              "Written 1 bytes to " + through);
    EXPECT_EQ(read_file_bytes(dir / "sub" / "note.txt"), "x");
    // Removed so the second pass has to create the file again.
    fs::remove(dir / "sub" / "note.txt");
  }
  // Neither pass wrote through the links: the target keeps its text and the dangling link's target
  // was never made.
  EXPECT_EQ(read_file_bytes(dir / "target.txt"), "original");
  EXPECT_FALSE(fs::exists(dir / "missing.txt"));
}

// Confined, a write lands beneath the workspace folder or nowhere: names outside it, `..` and
// links that lead out are refused before anything is created, though the user allowed the call.
TEST(FileOps, ConfinedWritesStayBeneathTheWorkspace) {
  namespace fs = std::filesystem;
  TempDir workspace_dir;
  TempDir outside_dir;
  // Canonical forms so neither path holds links or dots, and the expected messages can be built
  // from ws.string().
  const fs::path ws = fs::canonical(workspace_dir.path());
  const fs::path out = fs::canonical(outside_dir.path());
  write_file_bytes(out / "secret.txt", "secret");
  fs::create_directory(ws / "sub");
  // Links planted in the workspace, as a command or an earlier write could leave them.
  fs::create_symlink(out / "secret.txt", ws / "out-link");
  fs::create_directory_symlink(out, ws / "out-dir");
  // A relative link that climbs out with ".." and enters the outside folder by name.
  fs::create_directory_symlink("../" + out.filename().string(), ws / "relative-out-dir");
  fs::create_directory_symlink("sub", ws / "in-dir");
  fs::create_directory_symlink(ws / "sub", ws / "absolute-in-dir");
  // A link from outside into the workspace, used below as the workspace path itself.
  fs::create_directory_symlink(ws, out / "workspace-link");
  const WriteConfinement confined{true, ws};

  const std::string leads_out = "it leads outside the workspace folder '" + ws.string() +
                                "', the only place files are written to in the sandbox";
  struct Case {
    std::string path;
    std::string expected;  // the error text after "error: ", or empty: written
    WriteConfinement confinement;
  };
  // The first four rows must succeed: new nested folders, a relative link staying inside, a ".."
  // that ends inside, and a workspace named through a link. Every later row expects refusal.
  const Case cases[] = {
      {(ws / "new" / "deeper" / "a.txt").string(), "", confined},
      {(ws / "in-dir" / "b.txt").string(), "", confined},
      {(ws / "sub" / ".." / "c.txt").string(), "", confined},
      // the workspace as the user gave it, through a link of its own
      {(out / "workspace-link" / "d.txt").string(), "",
       WriteConfinement{true, out / "workspace-link"}},
      {(out / "x.txt").string(),
       "Failed to write file '" + (out / "x.txt").string() + "': " + leads_out, confined},
      {(ws / ".." / out.filename() / "x.txt").string(),
       "Failed to write file '" + (ws / ".." / out.filename() / "x.txt").string() +
           "': " + leads_out,
       confined},
      {(ws / "out-dir" / "x.txt").string(),
       "Failed to write file '" + (ws / "out-dir" / "x.txt").string() + "': " + leads_out,
       confined},
      {(ws / "relative-out-dir" / "x.txt").string(),
       "Failed to write file '" + (ws / "relative-out-dir" / "x.txt").string() + "': " + leads_out,
       confined},
      {(ws / "out-dir" / "made" / "x.txt").string(),
       "Failed to write file '" + (ws / "out-dir" / "made" / "x.txt").string() + "': " + leads_out,
       confined},
      // an absolute link is refused even where it points inside: it starts from the root
      {(ws / "absolute-in-dir" / "x.txt").string(),
       "Failed to write file '" + (ws / "absolute-in-dir" / "x.txt").string() + "': " + leads_out,
       confined},
      {(ws / "out-link").string(),
       "Failed to write file '" + (ws / "out-link").string() +
           "': it is a symbolic link, and write_file does not write through links",
       confined},
      {ws.string(), "Failed to write file '" + ws.string() + "': Is a directory", confined},
      {(ws / "e.txt").string(),
       "Writing files in the sandbox needs a workspace folder: choose a workspace folder in "
       "Settings (nothing was written)",
       WriteConfinement{true, ""}},
  };
  for (const auto& c : cases) {
    const auto result = write_file(Json{{"path", c.path}, {"content", "new"}}, c.confinement);
    if (c.expected.empty()) {
      EXPECT_EQ(outcome(result), "Written 3 bytes to " + c.path);
      EXPECT_EQ(read_file_bytes(c.path), "new") << c.path;
    } else {
      EXPECT_EQ(outcome(result), "error: " + c.expected);
    }
  }
  // The write through "in-dir" landed in "sub".
  EXPECT_EQ(read_file_bytes(ws / "sub" / "b.txt"), "new");
  // Nothing reached the folder outside.
  std::vector<std::string> outside_names;
  // Only the two entries made above may remain outside, so no refused row wrote a file or created
  // a folder such as "out-dir/made".
  for (const auto& entry : fs::directory_iterator(out)) {
    outside_names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(outside_names);
  EXPECT_EQ(outside_names, (std::vector<std::string>{"secret.txt", "workspace-link"}));
  EXPECT_EQ(read_file_bytes(out / "secret.txt"), "secret");
  // With an empty workspace path the confined write is refused and leaves nothing behind.
  EXPECT_FALSE(fs::exists(ws / "e.txt"));

  // A relative name is taken from the working directory, as unconfined.
  WorkingDirectory inside(ws / "sub");
  // The confined write resolves "f.txt" against the working directory, which lies inside the
  // workspace.
  EXPECT_EQ(outcome(write_file(Json{{"path", "f.txt"}, {"content", "x"}}, confined)),
            "Written 1 bytes to f.txt");
  EXPECT_EQ(read_file_bytes(ws / "sub" / "f.txt"), "x");
}

#ifdef SYS_openat2
// Makes openat2 fail with ENOSYS in this process from now on, as on a kernel without it.
bool pretend_the_kernel_lacks_openat2() {
  // Loads the syscall number; if it equals SYS_openat2, execution falls to the next instruction
  // and returns ENOSYS, otherwise the jump skips one instruction to allow the call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // PR_SET_NO_NEW_PRIVS must be set first so an unprivileged process may install a seccomp filter;
  // once installed, the filter stays for the life of the process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(FileOps, ConfinedWritesRefuseWhereTheKernelCannotKeepThemInside) {
  TempDir workspace;
  const std::filesystem::path ws = std::filesystem::canonical(workspace.path());
  const auto target = ws / "a.txt";
  // The "threadsafe" style re-runs the test binary for the child instead of a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process, so the filter stays there; the child reports the answer on stderr.
  EXPECT_EXIT(
      {
        if (!pretend_the_kernel_lacks_openat2()) std::_Exit(2);
        const auto result = write_file(Json{{"path", target.string()}, {"content", "new"}},
                                       WriteConfinement{true, ws});
        std::fprintf(stderr, "%s\n", result ? result->c_str() : result.error().message.c_str());
        std::_Exit(std::filesystem::exists(target) ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "lacks openat2.*so nothing is written in the sandbox");
  // The parent checks again: exit code 0 alone only says the child found no file, and the child
  // writes nothing here either.
  EXPECT_FALSE(std::filesystem::exists(target));
}
#endif

}  // namespace
}  // namespace pavonix::tools
