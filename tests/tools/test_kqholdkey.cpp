//
// The key encoder as a user runs it: the key from its argument or from
// standard input, the option text on standard output that the filters'
// decoder turns back into the key, and refusals that never echo the key.
//

#include "codec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

struct Result
{
  int         status = -1;              // exit status, or -1 if it did not exit
  std::string out;
  std::string err;
};

// Run kqholdkey with the arguments and standard input given.
Result
RunHoldKey(const std::vector<std::string> &args, const std::string &input)
{
  int in[2], out[2], err[2];
  EXPECT_EQ(0, pipe(in));
  EXPECT_EQ(0, pipe(out));
  EXPECT_EQ(0, pipe(err));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : { in[0], in[1], out[0], out[1], err[0], err[1] })
    posix_spawn_file_actions_addclose(&actions, fd);

  std::vector<std::string> all = { KQHOLDKEY };
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  int   rc = posix_spawn(&pid, KQHOLDKEY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);

  Result r;
  if (rc != 0)
  {
    ADD_FAILURE() << "cannot start " << KQHOLDKEY;
    close(in[1]); close(out[0]); close(err[0]);
    return r;
  }

  // The input is tiny: it fits the pipe, so write it all, then read both.
  EXPECT_EQ(static_cast<ssize_t>(input.size()), write(in[1], input.data(), input.size()));
  close(in[1]);

  struct pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
  int open_fds = 2;
  while (open_fds > 0 && poll(fds, 2, 10000) > 0)
  {
    for (int i = 0; i < 2; i ++)
    {
      if (fds[i].fd < 0 || !fds[i].revents)
        continue;
      char    buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0)
      {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds --;
      }
      else
        (i ? r.err : r.out).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto &p : fds)
    if (p.fd >= 0)
      close(p.fd);

  int status;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  return r;
}

// Decode option text as the filters do.
std::string
DecodeText(std::string text)
{
  unsigned char dec[KQ_HOLDKEY_MAX + 1];
  int           len = -1;

  EXPECT_EQ(1, Decode(reinterpret_cast<unsigned char *>(text.data()), dec, &len))
      << text;
  return len < 0 ? "" : std::string(reinterpret_cast<char *>(dec), len);
}

} // namespace

TEST(KqHoldKey, EncodesKeysOfEveryLengthFromArgumentAndStdin)
{
  const std::string alphabet = "0123456789 abc~\"'\\$`XYZ!";

  for (size_t len = 0; len <= KQ_HOLDKEY_MAX; len ++)
  {
    std::string key = alphabet.substr(0, len);

    Result arg = RunHoldKey({ key }, "");
    ASSERT_EQ(0, arg.status) << arg.err;
    ASSERT_EQ('\n', arg.out.back());
    std::string text = arg.out.substr(0, arg.out.size() - 1);
    EXPECT_EQ(key, DecodeText(text)) << "length " << len;
    EXPECT_EQ(std::string::npos, text.find_first_of("\"'\\$` \n"));
    EXPECT_EQ("", arg.err);

    Result in = RunHoldKey({}, key + "\n");
    ASSERT_EQ(0, in.status) << in.err;
    EXPECT_EQ(arg.out, in.out);
  }
}

TEST(KqHoldKey, StdinKeyEndsAtTheLineEnd)
{
  EXPECT_EQ(RunHoldKey({ "1234" }, "").out, RunHoldKey({}, "1234\r\nrest\n").out);
  EXPECT_EQ(RunHoldKey({ "1234" }, "").out, RunHoldKey({}, "1234").out);
}

TEST(KqHoldKey, RefusesLongKeysWithoutEchoingThem)
{
  const std::string key = "abcdefghijklmnopqrstuvwxy";      // 25 bytes

  for (const Result &r : { RunHoldKey({ key }, ""), RunHoldKey({}, key + "\n") })
  {
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.find("ERROR: ")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("abcdefgh")) << r.err;
  }

  Result usage = RunHoldKey({ "1234", "5678" }, "");
  EXPECT_EQ(1, usage.status);
  EXPECT_EQ("", usage.out);
  EXPECT_EQ(std::string::npos, usage.err.find("1234"));
}
