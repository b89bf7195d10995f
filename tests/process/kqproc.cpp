//
// Process-test helper: starting a program with its descriptors set up,
// feeding and draining its pipes without blocking, bounded waits, and the
// checks of spool files and PJL envelopes the process tests share.
//

#include "kqproc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <regex.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

// Starts a child program with chosen standard descriptors, feeds and drains it while it runs, and
// judges the outcome. A Process builds argv and the environment, forks, and keeps the parent's
// pipe ends; pump() moves data, reap() collects the status, and finish() loops over both until the
// child ends or its deadline passes, then fills the Result that the checks read. Spool file checks
// compare /tmp with a listing that has to be taken before the job starts. The PDF and PostScript
// builders supply input documents, and parseEnvelope() and parseEnvelopes() take apart the PJL
// jobs that come out.
extern char **environ;

namespace kqtest {

namespace {

// Close a descriptor held in a member and mark it closed.
void closeFd(int &fd)
{
  // Tests fd >= 0 and resets it afterwards, so closing the same member twice is harmless; finish()
  // and the destructor both rely on that.
  if (fd >= 0)
  {
    ::close(fd);
    fd = -1;
  }
}

void setNonBlocking(int fd)
{
  // The current flags are read first because F_SETFL replaces the whole set; if reading fails, the
  // descriptor is left as it was.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes to a child that has gone must come back as EPIPE, not kill the test.
struct IgnoreSigpipe
{
  // Runs as the constructor of a static object, when the test program starts. An ignored signal
  // stays ignored across exec, which is why the child puts its handlers back to the default.
  IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe;

} // namespace

//
// TempDir...
//

TempDir::TempDir()
{
  // mkdtemp() writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/kqproc.XXXXXX";

  if (!mkdtemp(path))
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  else
    path_ = path;
}

TempDir::~TempDir()
{
  // path_ stays empty when mkdtemp() failed, and then there is nothing to remove.
  if (!path_.empty())
  {
    // The error_code form reports a failed removal without throwing, which would end the program
    // if it happened in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

//
// Files...
//

void writeFile(const std::string &path, const std::string &data, unsigned mode)
{
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);

  if (fd < 0)
  {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return;
  }

  size_t off = 0;
  // write() may take only part of the data, so the loop goes on from off until everything is
  // written.
  while (off < data.size())
  {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      ADD_FAILURE() << "write " << path << ": " << strerror(errno);
      break;
    }
    off += static_cast<size_t>(n);
  }

  // open() applies the umask to the mode and ignores it for a file that already exists; fchmod()
  // sets exactly the bits asked for.
  fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string &path)
{
  std::string data;
  int         fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);

  if (fd < 0)
  {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return data;
  }

  char buf[65536];
  for (;;)
  {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
      continue;
    // Ends at end of file (0) and on a read error alike; what was read up to then is returned.
    if (n <= 0)
      break;
    data.append(buf, static_cast<size_t>(n));
  }

  ::close(fd);
  return data;
}

bool fileExists(const std::string &path)
{
  struct stat st;
  // lstat() does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(path.c_str(), &st) == 0;
}

std::string randomBytes(size_t n, uint64_t seed)
{
  std::string data(n, '\0');
  uint64_t    state = seed;

  // Each round makes 8 bytes from a 64-bit state, lowest byte first, so a seed gives the same
  // bytes on every machine. With n = 10 the second round stores only bytes 8 and 9, stopped by the
  // i + j < n test.
  for (size_t i = 0; i < n; i += 8)
  {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (size_t j = 0; j < 8 && i + j < n; j ++)
      data[i + j] = static_cast<char>((z >> (8 * j)) & 0xff);
  }

  return data;
}

//
// Result...
//

std::string Result::describe() const
{
  std::string text;

  // The timeout is tested first because finish() records neither an exit code nor a signal for a
  // child it had to kill.
  if (timed_out)
    text = "timed out (killed)";
  else if (exited)
    text = "exit " + std::to_string(exit_code);
  else if (term_signal)
    text = std::string("signal ") + std::to_string(term_signal) + " (" +
           strsignal(term_signal) + ")";
  else
    text = "not run";

  return text + ", stdout " + std::to_string(out.size()) + " bytes, stderr: \"" +
         printable(err) + "\"";
}

//
// Process...
//

Process::Process(const Command &cmd) : cmd_(cmd)
{
  // Everything the child needs is built before fork().
  std::vector<std::string> args;
  // argv0 lets a test run the program under another name than the file that is executed.
  args.push_back(cmd.argv0 ? *cmd.argv0 : cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());

  // These pointers refer to the strings in args, so args must not change between here and the
  // exec.
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envs;
  for (char **e = environ; *e; e ++)
  {
    std::string entry(*e);
    bool        replaced = false;

    // The "=" is part of the comparison, so an entry for PPD replaces "PPD=..." but leaves
    // "PPDX=..." alone.
    for (const auto &[name, value] : cmd.env)
      if (entry.compare(0, name.size() + 1, name + "=") == 0)
        replaced = true;

    if (!replaced)
      envs.push_back(entry);
  }
  // Inherited entries with these names were dropped above, so the child does not see an old value
  // beside the new one.
  for (const auto &[name, value] : cmd.env)
    envs.push_back(name + "=" + value);

  std::vector<char *> envp;
  for (std::string &e : envs)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int child_in = -1, child_out = -1, err_pipe[2] = { -1, -1 };
  int in_pipe[2] = { -1, -1 }, out_pipe[2] = { -1, -1 };

  switch (cmd.in)
  {
    case In::DevNull :
        child_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        break;
    case In::File :
        child_in = open(cmd.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        break;
    case In::Pipe :
        // Close-on-exec keeps the parent's ends out of the new program. If the child still held
        // the write end of its own input pipe, it would never read end of file.
        if (pipe2(in_pipe, O_CLOEXEC) == 0)
        {
          child_in = in_pipe[0];
          in_fd_   = in_pipe[1];
        }
        break;
    case In::Socket :
        // A socket pair works in both directions, but here it is used like the pipe: one end
        // becomes the child's input, the other is written by pump().
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe) == 0)
        {
          child_in = in_pipe[0];
          in_fd_   = in_pipe[1];
        }
        break;
  }

  switch (cmd.out)
  {
    case Out::File :
        child_out = open(cmd.stdout_path.c_str(),
                         O_WRONLY | O_CREAT | O_CLOEXEC |
                             (cmd.stdout_append ? O_APPEND : O_TRUNC), 0644);
        break;
    case Out::Capture :
    case Out::ClosedPipe :
        // ClosedPipe starts out like Capture; the parent drops the read end after the fork.
        if (pipe2(out_pipe, O_CLOEXEC) == 0)
        {
          child_out = out_pipe[1];
          out_fd_   = out_pipe[0];
        }
        break;
  }

  if (pipe2(err_pipe, O_CLOEXEC) == 0)
    err_fd_ = err_pipe[0];

  // Only the child's ends are closed here. The parent's ends are members, so the destructor closes
  // them, and no process is started.
  if (child_in < 0 || child_out < 0 || err_fd_ < 0)
  {
    ADD_FAILURE() << "cannot set up the descriptors of " << cmd.program << ": "
                  << strerror(errno);
    closeFd(child_in);
    closeFd(child_out);
    closeFd(err_pipe[1]);
    return;
  }

  pid_ = fork();

  if (pid_ == 0)
  {
    // dup2() makes copies without the close-on-exec flag, so descriptors 0, 1 and 2 survive the
    // exec while the originals close.
    dup2(child_in, 0);
    dup2(child_out, 1);
    dup2(err_pipe[1], 2);

    // Ignored signals are inherited through exec. Without this the tested program would run with
    // SIGPIPE ignored, as this test program does. SIGKILL and SIGSTOP cannot be changed.
    for (int sig = 1; sig < NSIG; sig ++)
      if (sig != SIGKILL && sig != SIGSTOP)
        ::signal(sig, SIG_DFL);
    // The signal mask also survives exec, so a signal blocked in the test runner would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // A limit of 0 is a real limit that forbids any file growth; a negative value means none is
    // set. Writing past the limit raises SIGXFSZ, which has its default action again after the
    // loop above.
    if (cmd.fsize_limit >= 0)
    {
      struct rlimit lim;
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(cmd.fsize_limit);
      setrlimit(RLIMIT_FSIZE, &lim);
    }

    // Returns only on failure. A program name without a slash is searched for in PATH.
    execvpe(cmd.program.c_str(), argv.data(), envp.data());

    // Plain write() and _exit() are used so that stdio buffers copied from the parent are not
    // flushed a second time and the parent's exit handlers do not run in the child.
    const char *msg = "kqproc: exec failed: ";
    (void)!write(2, msg, strlen(msg));
    (void)!write(2, strerror(errno), strlen(strerror(errno)));
    (void)!write(2, "\n", 1);
    _exit(127);
  }

  // The parent has to give up its copies of the child's ends: while it held the write ends of
  // stdout and stderr, reading them would never reach end of file.
  closeFd(child_in);
  closeFd(child_out);
  closeFd(err_pipe[1]);

  if (pid_ < 0)
  {
    ADD_FAILURE() << "fork: " << strerror(errno);
    closeFd(in_fd_);
    closeFd(out_fd_);
    closeFd(err_fd_);
    return;
  }

  // With the last read end gone, the child's writes to stdout fail with EPIPE or raise SIGPIPE.
  if (cmd.out == Out::ClosedPipe)
    closeFd(out_fd_);

  // poll() only promises room for some bytes; a blocking write of a larger block could stall the
  // parent while the child waits for its own output to be read.
  for (int fd : { in_fd_, out_fd_, err_fd_ })
    if (fd >= 0)
      setNonBlocking(fd);

  // With nothing to send, the input is closed at once so that the child sees end of file. pump()
  // handles the input only while data is left and would not close it.
  if (in_fd_ >= 0 && cmd.stdin_data.empty() && !cmd.keep_stdin_open)
    closeFd(in_fd_);

  // One deadline for the whole life of the child: time spent in pumpUntil() is taken from what
  // finish() has left.
  deadline_ = std::chrono::steady_clock::now() + cmd.timeout;
}

Process::~Process()
{
  // A child that finish() did not collect is killed and waited for, so that neither a running
  // process nor a zombie outlives the object.
  if (pid_ > 0 && !reaped_)
  {
    kill(pid_, SIGKILL);
    reap(0);
  }

  closeFd(in_fd_);
  closeFd(out_fd_);
  closeFd(err_fd_);
}

void Process::signal(int sig)
{
  // After the child is reaped its number may belong to another process, so no signal is sent any
  // more.
  if (pid_ > 0 && !reaped_)
    kill(pid_, sig);
}

bool Process::reap(int options)
{
  if (pid_ <= 0 || reaped_)
    return reaped_;

  pid_t ended;
  // With WNOHANG, waitpid() returns 0 while the child still runs, which leaves reaped_ false; with
  // 0 it blocks until the child ends. An interrupted wait is repeated.
  while ((ended = waitpid(pid_, &status_, options)) < 0 && errno == EINTR)
    ;

  if (ended == pid_)
    reaped_ = true;

  return reaped_;
}

void Process::pump(int wait_ms)
{
  struct pollfd fds[3];
  nfds_t        nfds = 0;
  // An index of -1 means that the descriptor is not in this poll set.
  int           in_ix = -1, out_ix = -1, err_ix = -1;

  // The input is polled only while data is left. A pipe with free room is always writable, so
  // polling it without data would make poll() return at once and the callers spin.
  if (in_fd_ >= 0 && in_off_ < cmd_.stdin_data.size())
  {
    in_ix = static_cast<int>(nfds);
    fds[nfds++] = { in_fd_, POLLOUT, 0 };
  }
  if (out_fd_ >= 0)
  {
    out_ix = static_cast<int>(nfds);
    fds[nfds++] = { out_fd_, POLLIN, 0 };
  }
  if (err_fd_ >= 0)
  {
    err_ix = static_cast<int>(nfds);
    fds[nfds++] = { err_fd_, POLLIN, 0 };
  }

  // On a timeout or an interruption nothing is done; the callers loop and try again. With no
  // descriptor left, poll() merely sleeps for wait_ms.
  if (poll(fds, nfds, wait_ms) <= 0)
    return;

  // Any event counts, including POLLERR: the write then fails with EPIPE and the descriptor is
  // closed below.
  if (in_ix >= 0 && fds[in_ix].revents)
  {
    size_t  left = cmd_.stdin_data.size() - in_off_;
    ssize_t n = write(in_fd_, cmd_.stdin_data.data() + in_off_,
                      left < 65536 ? left : 65536);

    if (n > 0)
      in_off_ += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      closeFd(in_fd_);                  // the child stopped reading

    // Closing after the last byte is what gives the child its end of file, unless the test wants
    // the input held open.
    if (in_fd_ >= 0 && in_off_ >= cmd_.stdin_data.size() &&
        !cmd_.keep_stdin_open)
      closeFd(in_fd_);
  }

  char buf[65536];
  for (auto [ix, fd, text] : { std::tuple(out_ix, &out_fd_, &result_.out),
                               std::tuple(err_ix, &err_fd_, &result_.err) })
  {
    // POLLHUP counts here too: read() first delivers what is still in the pipe and then returns 0,
    // which closes the descriptor.
    if (ix < 0 || !fds[ix].revents)
      continue;

    ssize_t n = read(*fd, buf, sizeof(buf));

    if (n > 0)
      text->append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      closeFd(*fd);
  }
}

bool Process::pumpUntil(const std::function<bool()> &pred, milliseconds wait)
{
  auto end = std::chrono::steady_clock::now() + wait;

  // The wait can never outlast the deadline of the child.
  if (end > deadline_)
    end = deadline_;

  for (;;)
  {
    // The condition is tested before the time and the child's end, so it is checked at least once
    // even with a wait of 0, and once more after the child was reaped.
    if (pred())
      return true;
    if (reaped_ || std::chrono::steady_clock::now() >= end)
      return false;

    pump(10);
    reap(WNOHANG);
  }
}

Result Process::finish()
{
  // No child was started; the constructor has already reported the failure.
  if (pid_ <= 0)
    return result_;

  while (!reaped_)
  {
    if (std::chrono::steady_clock::now() >= deadline_)
    {
      // After SIGKILL a blocking wait is short. The status is not evaluated later, because it
      // would only show the kill made here.
      kill(pid_, SIGKILL);
      reap(0);
      result_.timed_out = true;
      break;
    }

    pump(20);
    reap(WNOHANG);
  }

  // A grandchild may still hold the pipes: drain them for a short while only.
  auto grace = std::chrono::steady_clock::now() + milliseconds(1000);

  // The child may exit with output still in the pipes; this loop collects it until both reach end
  // of file or the grace time is over. After a timeout it is skipped.
  while ((out_fd_ >= 0 || err_fd_ >= 0) && !result_.timed_out &&
         std::chrono::steady_clock::now() < grace)
    pump(20);

  closeFd(in_fd_);
  closeFd(out_fd_);
  closeFd(err_fd_);

  if (!result_.timed_out)
  {
    if (WIFEXITED(status_))
    {
      result_.exited    = true;
      result_.exit_code = WEXITSTATUS(status_);
    }
    else if (WIFSIGNALED(status_))
      result_.term_signal = WTERMSIG(status_);
  }

  return result_;
}

Result run(const Command &cmd)
{
  Process p(cmd);
  return p.finish();
}

//
// Checks...
//

::testing::AssertionResult cleanSuccess(const Result &r)
{
  if (!r.exited || r.exit_code != 0)
    return ::testing::AssertionFailure() << r.describe();
  // "ERROR: " counts only at the start of a line, so the same text in the middle of a debug
  // message does not fail the check.
  if (r.err.compare(0, 7, "ERROR: ") == 0 || r.err.find("\nERROR: ") != std::string::npos)
    return ::testing::AssertionFailure() << "error reported: " << printable(r.err);
  return noSanitizerReport(r);
}

::testing::AssertionResult cleanFailure(const Result &r,
                                        const std::set<std::string> &before,
                                        const std::string &err_ere)
{
  if (!r.exited || r.exit_code != 254)
    return ::testing::AssertionFailure() << "not exit status 254: " << r.describe();
  // The expression has to match all of stderr, including line feeds, not just a part of it.
  if (!matchesAll(r.err, err_ere))
    return ::testing::AssertionFailure() << "stderr \"" << printable(r.err)
                                         << "\" does not match \"" << err_ere << "\"";
  if (!r.out.empty())
    return ::testing::AssertionFailure() << "output of a failed job: \""
                                         << printable(r.out, 80) << "\"";

  // before must be the listing taken before the job was started, or the job's own files would pass
  // as old ones.
  std::set<std::string> left = leftSpoolFiles(before);
  if (!left.empty())
    return ::testing::AssertionFailure() << "spool file left: " << *left.begin();

  return noSanitizerReport(r);
}

void routeDocument(Command &cmd, Route route, const std::string &path,
                   const std::string &doc)
{
  // The pipe and socket routes send doc; the others use only path, which the caller must have
  // written. The file name is appended to the arguments, so other arguments have to be set before
  // this call.
  switch (route)
  {
    case Route::StdinFile :
        cmd.in         = In::File;
        cmd.stdin_path = path;
        break;
    case Route::StdinPipe :
        cmd.in         = In::Pipe;
        cmd.stdin_data = doc;
        break;
    case Route::FileArgument :
        cmd.in = In::DevNull;
        cmd.args.push_back(path);
        break;
    case Route::FileOverDecoy :
        // Standard input holds different content than the file argument, so a program that reads
        // the wrong one gives a visibly wrong result.
        writeFile(path + ".decoy", "decoy document on standard input\n");
        cmd.in         = In::File;
        cmd.stdin_path = path + ".decoy";
        cmd.args.push_back(path);
        break;
    case Route::StdinSocket :
        cmd.in         = In::Socket;
        cmd.stdin_data = doc;
        break;
  }
}

std::string sizeRouteName(const ::testing::TestParamInfo<SizeRoute> &info)
{
  // Indexed by the numeric value of Route, so the order must follow that type. Size 10 with route
  // value 1 gives "Size10_StdinPipe". GoogleTest accepts only letters, digits and underscores in
  // such names.
  static const char *const routes[] = { "StdinFile", "StdinPipe", "FileArgument",
                                        "FileOverDecoy", "StdinSocket" };
  return "Size" + std::to_string(info.param.size) + "_" +
         routes[static_cast<int>(info.param.route)];
}

void PrintTo(const SizeRoute &c, std::ostream *os)
{
  *os << c.size << " bytes, route " << static_cast<int>(c.route);
}

::testing::AssertionResult noSanitizerReport(const Result &r)
{
  // Undefined-behaviour reports may carry only "runtime error:" without a sanitizer name, hence
  // the second text.
  if (r.err.find("Sanitizer") != std::string::npos ||
      r.err.find("runtime error:") != std::string::npos)
    return ::testing::AssertionFailure() << "sanitizer report: " << printable(r.err, 4000);

  return ::testing::AssertionSuccess();
}

std::set<std::string> dirEntries(const std::string &path)
{
  std::set<std::string> names;
  DIR                   *dir = opendir(path.c_str());

  // A folder that cannot be opened gives the same empty set as an empty one.
  if (!dir)
    return names;

  while (struct dirent *ent = readdir(dir))
    if (strcmp(ent->d_name, ".") && strcmp(ent->d_name, ".."))
      names.insert(ent->d_name);

  closedir(dir);
  return names;
}

std::vector<std::pair<std::string, off_t>> openFilesIn(pid_t pid,
                                                       const std::string &folder)
{
  std::vector<std::pair<std::string, off_t>> found;
  std::string              dirname = "/proc/" + std::to_string(pid) + "/fd";
  DIR                      *dir = opendir(dirname.c_str());

  if (!dir)
    return found;

  while (struct dirent *ent = readdir(dir))
  {
    char        target[1024];
    std::string link = dirname + "/" + ent->d_name;
    // readlink() adds no terminating zero, so the length has to come from n. For "." and ".." it
    // fails, which drops them without a test by name.
    ssize_t     n = readlink(link.c_str(), target, sizeof(target) - 1);

    struct stat st;

    // folder is given without a trailing slash. With "/tmp", "/tmp/a" is taken; in "/tmp/b/c" the
    // search from position 5 finds another slash, so it is passed over.
    std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);

    // Only files right in the folder: what the test runner itself holds
    // open further down (a build or log folder below /tmp) is not a spool.
    if (n > 0 && text.rfind(folder + "/", 0) == 0 &&
        text.find('/', folder.size() + 1) == std::string::npos &&
        stat(link.c_str(), &st) == 0)
      found.push_back({ text, st.st_size });
  }

  closedir(dir);
  return found;
}

std::vector<std::pair<std::string, std::string>> noPpdEnv()
{
  // Meant for Command::env, where these entries replace inherited ones. A CUPS_SERVER value that
  // begins with a slash is a socket path, and this one keeps the program away from the machine's
  // own scheduler.
  return { { "PPD", "" }, { "CUPS_SERVER", "/nonexistent/kq-process-tests.sock" } };
}

std::set<std::string> spoolFiles()
{
  std::set<std::string> names;
  DIR                   *dir = opendir("/tmp");

  if (!dir)
    return names;

  // 9 is the length of the prefix. The names are returned with their folder so that fileExists()
  // can take them as they are.
  while (struct dirent *ent = readdir(dir))
    if (!strncmp(ent->d_name, "tmp_kqpdf", 9))
      names.insert(std::string("/tmp/") + ent->d_name);

  closedir(dir);
  return names;
}

std::set<std::string> newSpoolFiles(const std::set<std::string> &before)
{
  std::set<std::string> added;

  for (const std::string &name : spoolFiles())
    if (!before.count(name))
      added.insert(name);

  return added;
}

std::set<std::string> leftSpoolFiles(const std::set<std::string> &before)
{
  // Only the names found at the first look are followed, for up to two seconds. A file that
  // vanishes in that time, such as one of another job running alongside, is not reported; files
  // that appear later are not added.
  auto                  end = std::chrono::steady_clock::now() + milliseconds(2000);
  std::set<std::string> left = newSpoolFiles(before);

  while (!left.empty() && std::chrono::steady_clock::now() < end)
  {
    usleep(50000);

    std::set<std::string> still;
    for (const std::string &name : left)
      if (fileExists(name))
        still.insert(name);
    left.swap(still);
  }

  return left;
}

bool isSpoolPath(const std::string &text)
{
  return matchesAll(text, "/tmp/tmp_kqpdf[A-Za-z0-9]{6}");
}

std::string pdfOfObjects(const std::vector<std::string> &objs)
{
  std::string         out = "%PDF-1.4\n";
  std::vector<size_t> offsets;

  for (size_t i = 0; i < objs.size(); i ++)
  {
    // The offset is taken before the object is appended, so it points at its "N 0 obj" line. The
    // header is 9 bytes long, so object 1 starts at offset 9.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }

  size_t xref = out.size();
  char   line[32];
  // Object numbers start at 1 and entry 0 is the head of the free list, so table and /Size count
  // one more than objs. The first object must be the catalog, because the trailer names 1 0 R as
  // the root.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets)
  {
    // A classic cross-reference entry is exactly 20 bytes: 10 digits, a space, 5 digits, a space,
    // the letter, a space and the line feed.
    snprintf(line, sizeof(line), "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

namespace {

// The content stream of page n.
std::string pageContent(int n)
{
  std::string text = "BT /F1 24 Tf 72 720 Td (doc page " + std::to_string(n) + ") Tj ET";

  // /Length counts only the text; the line feed before "endstream" is not part of it.
  return "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text +
         "\nendstream";
}

// One node of a treePdf() text at pos (just after its "["), as object num
// with the given parent (0: the root); returns the pages below it.
int treeNode(const std::string &shape, size_t &pos, int num, int parent,
             std::vector<std::string> &objs, int &pages)
{
  std::string claim;
  std::string kids;
  int         real = 0;
  std::string last;

  // "=" sets the /Count that the node claims: "[=5pp[p]]" has three pages but claims 5, and "=-"
  // leaves /Count out. pos then stands on the character that ended the claim.
  if (pos < shape.size() && shape[pos] == '=')
  {
    size_t end = shape.find_first_of(" []pnd^&", pos + 1);
    claim = shape.substr(pos + 1, end - pos - 1);
    pos   = end;
  }

  while (pos < shape.size() && shape[pos] != ']')
  {
    char c = shape[pos ++];
    std::string kid;

    if (c == '[')
    {
      // An empty place is taken first, so that the child has its number before its own kids add
      // objects; the recursive call fills it in at the end.
      objs.push_back("");
      int child = static_cast<int>(objs.size());
      real += treeNode(shape, pos, child, num, objs, pages);
      kid = std::to_string(child) + " 0 R";
    }
    else if (c == 'p')
    {
      // The content stream is added first and objs.size() is then its number. After the page is
      // added, objs.size() is the page's number, which goes into /Kids.
      objs.push_back(pageContent(++ pages));
      objs.push_back("<< /Type /Page /Parent " + std::to_string(num) + " 0 R /Contents " +
                     std::to_string(objs.size()) + " 0 R >>");
      kid = std::to_string(objs.size()) + " 0 R";
      // Only "p" raises the count. The other kids are null (n), a reference to an object that does
      // not exist (d), the root again (^, a loop) and the previous kid once more (&), so "[p&]"
      // has two kids and /Count 1.
      real ++;
    }
    else if (c == 'n')
      kid = "null";
    else if (c == 'd')
      kid = "999999 0 R";
    else if (c == '^')
      kid = "2 0 R";
    else if (c == '&')
      kid = last;
    else
      continue;

    kids += kid + " ";
    last = kid;
  }
  pos ++;                               // the "]"

  std::string count = claim == "-" ? "" : " /Count " + (claim.empty() ? std::to_string(real)
                                                                       : claim);
  // The root has no parent and carries the media box and the font, which the pages below inherit.
  std::string extra = parent ? " /Parent " + std::to_string(parent) + " 0 R"
                             : " /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >>";

  // Written last, because the kids and the number of real pages are known only now. Object num is
  // kept at index num - 1.
  objs[num - 1] = "<< /Type /Pages" + extra + " /Kids [" + kids + "]" + count + " >>";
  return real;
}

} // namespace

std::string treePdf(const std::string &shape)
{
  // Object 1 is the catalog, 2 the place of the root node and 3 the font, so the first object that
  // treeNode() adds is number 4.
  std::vector<std::string> objs = { "<< /Type /Catalog /Pages 2 0 R >>", "",
                                    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>" };
  size_t pos   = shape.find('[') + 1;
  int    pages = 0;

  treeNode(shape, pos, 2, 0, objs, pages);
  return pdfOfObjects(objs);
}

std::string deepPdf(int levels)
{
  std::vector<std::string> objs = { "<< /Type /Catalog /Pages 2 0 R >>" };

  for (int l = 0; l < levels; l ++)
  {
    // The number this node will get; its parent is the one before and its only kid the one after.
    // With levels = 2, nodes 2 and 3 lead to page 4.
    int me = static_cast<int>(objs.size()) + 1;

    objs.push_back("<< /Type /Pages" +
                   (l ? " /Parent " + std::to_string(me - 1) + " 0 R" : std::string()) +
                   " /Kids [" + std::to_string(me + 1) + " 0 R] /Count 1 >>");
  }
  objs.push_back("<< /Type /Page /Parent " + std::to_string(objs.size()) +
                 " 0 R /MediaBox [0 0 595 842] >>");
  return pdfOfObjects(objs);
}

std::string pagedPdf(int pages, int count)
{
  std::vector<std::string> objs = { "<< /Type /Catalog /Pages 2 0 R >>", "",
                                    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>" };
  std::string kids;

  for (int n = 1; n <= pages; n ++)
  {
    // Each page takes two objects, content then page, so page n is object 2n + 3: page 1 is object
    // 5, with its content in 4.
    objs.push_back(pageContent(n));
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                   "/Resources << /Font << /F1 3 0 R >> >> /Contents " +
                   std::to_string(objs.size()) + " 0 R >>");
    kids += std::to_string(objs.size()) + " 0 R ";
  }
  // A negative count stands for the true number of pages; any other value is written as it is,
  // even when it disagrees with /Kids.
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count < 0 ? pages : count) + " >>";
  return pdfOfObjects(objs);
}

std::string pagedPs(int pages)
{
  std::string ps = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(pages) + "\n%%EndComments\n";

  for (int n = 1; n <= pages; n ++)
    ps += "%%Page: " + std::to_string(n) + " " + std::to_string(n) +
          "\n/Helvetica findfont 24 scalefont setfont 72 720 moveto (page " +
          std::to_string(n) + ") show showpage\n";
  return ps + "%%EOF\n";
}

::testing::AssertionResult parseEnvelopes(const std::string &out,
                                          std::vector<Envelope> *envs)
{
  static const std::string enter = "@PJL ENTER LANGUAGE=PDF\n";
  static const std::string fsiz  = "@PJL SET JOBATTR=\"@FSIZ=";
  // sizeof also counts the terminating zero, hence the - 1.
  static const size_t      trailer_size = sizeof("\x1b%-12345X@PJL EOJ\n") - 1;
  size_t                   pos   = 0;

  envs->clear();
  while (pos < out.size())
  {
    size_t body = out.find(enter, pos);
    size_t size = out.find(fsiz, pos);

    // A size line found after the ENTER LANGUAGE line belongs to the body or a later job, so this
    // job has none.
    if (body == std::string::npos || size == std::string::npos || size > body)
      return ::testing::AssertionFailure() << "job " << envs->size() + 1
                                           << " has no header with a size";
    body += enter.size();

    unsigned long long length = strtoull(out.c_str() + size + fsiz.size(), nullptr, 10);

    // The first test keeps the subtraction in the second from wrapping below zero when the
    // announced length is larger than what is left.
    if (length > out.size() - body || out.size() - body - length < trailer_size)
      return ::testing::AssertionFailure() << "job " << envs->size() + 1
                                           << " is cut short";

    // The end comes from the announced length and not from a search, so a body that contains PJL
    // text cannot split a job. parseEnvelope() then checks exactly this piece.
    size_t   end = body + length + trailer_size;
    Envelope env;

    if (auto ok = parseEnvelope(out.substr(pos, end - pos), &env); !ok)
      return ok << " (job " << envs->size() + 1 << ")";
    envs->push_back(env);
    pos = end;
  }

  if (envs->empty())
    return ::testing::AssertionFailure() << "no job at all";
  return ::testing::AssertionSuccess();
}

std::string withoutDebugLines(const std::string &text)
{
  std::string kept;
  size_t      pos = 0;

  while (pos < text.size())
  {
    size_t nl  = text.find('\n', pos);
    // The line feed belongs to its line, and a last line without one is handled too: "DEBUG:
    // a\nERROR: b" gives "ERROR: b".
    size_t end = nl == std::string::npos ? text.size() : nl + 1;

    if (text.compare(pos, 7, "DEBUG: "))
      kept += text.substr(pos, end - pos);
    pos = end;
  }
  return kept;
}

long long pageTotal(const std::string &err)
{
  static const std::string prefix = "PAGE: total ";
  // -1 means that no total was found, -2 that there was more than one or that its value was not
  // all digits. "PAGE: total 12" gives 12.
  long long                total  = -1;
  size_t                   pos    = 0;

  while (pos < err.size())
  {
    size_t nl  = err.find('\n', pos);
    size_t end = nl == std::string::npos ? err.size() : nl;

    if (!err.compare(pos, prefix.size(), prefix))
    {
      if (total != -1)
        return -2;
      std::string number = err.substr(pos + prefix.size(), end - pos - prefix.size());
      total = matchesAll(number, "[0-9]+") ? std::stoll(number) : -2;
    }
    pos = end + 1;
  }
  return total;
}

bool matchesAll(const std::string &text, const std::string &ere,
                std::string *group)
{
  regex_t re;

  // The added parentheses make ^ and $ hold for every branch of an expression such as "a|b". They
  // also become group 1, so the caller's first group is m[2].
  if (regcomp(&re, ("^(" + ere + ")$").c_str(), REG_EXTENDED))
  {
    ADD_FAILURE() << "bad expression: " << ere;
    return false;
  }

  regmatch_t m[3];
  // regexec() stops at the first zero byte, so text containing one is refused; otherwise only its
  // front part would have been compared.
  bool       ok = regexec(&re, text.c_str(), 3, m, 0) == 0 &&
                  text.find('\0') == std::string::npos;

  // rm_so is -1 when the expression has no group or the group took no part in the match; *group
  // then keeps its old value.
  if (ok && group && m[2].rm_so >= 0)
    *group = text.substr(static_cast<size_t>(m[2].rm_so),
                         static_cast<size_t>(m[2].rm_eo - m[2].rm_so));

  regfree(&re);
  return ok;
}

std::string quoteEre(const std::string &text)
{
  std::string quoted;

  for (char c : text)
  {
    // strchr() also finds the terminating zero of the list, so a zero byte in text needs the extra
    // test to stay unescaped.
    if (strchr(".^$|()[]{}*+?\\", c) && c)
      quoted += '\\';
    quoted += c;
  }
  return quoted;
}

std::optional<std::string> openSpoolFile(pid_t pid)
{
  std::string dirname = "/proc/" + std::to_string(pid) + "/fd";
  DIR         *dir = opendir(dirname.c_str());

  if (!dir)
    return std::nullopt;

  std::optional<std::string> found;

  while (struct dirent *ent = readdir(dir))
  {
    char        target[512];
    std::string link = dirname + "/" + ent->d_name;
    ssize_t     n = readlink(link.c_str(), target, sizeof(target) - 1);

    if (n <= 0)
      continue;

    std::string text(target, static_cast<size_t>(n));
    // Linux adds " (deleted)" to the link target of a removed file, so a spool file that is open
    // but already unlinked does not match.
    if (isSpoolPath(text))
    {
      found = text;
      break;
    }
  }

  closedir(dir);
  return found;
}

bool processAlive(pid_t pid)
{
  // Signal 0 only asks whether the process exists. Values of 0 and below would address process
  // groups, so they are refused first.
  if (pid <= 0 || kill(pid, 0) != 0)
    return false;

  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE        *fp = fopen(path.c_str(), "r");

  if (!fp)
    return false;

  char line[512] = "";
  bool alive = fgets(line, sizeof(line), fp) != nullptr;
  fclose(fp);

  if (alive)
  {
    // "pid (comm) S ...": the state follows the last ')'.
    const char *p = strrchr(line, ')');
    // kill() also succeeds for a zombie, which has ended but was not yet waited for; states Z and
    // X therefore count as not alive.
    alive = !(p && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X'));
  }

  return alive;
}

::testing::AssertionResult parseEnvelope(const std::string &out, Envelope *env)
{
  static const std::string first   = "\x1b%-12345X@PJL JOB MODE=PRINTER\n";
  static const std::string last    = "@PJL ENTER LANGUAGE=PDF\n";
  static const std::string trailer = "\x1b%-12345X@PJL EOJ\n";
  static const std::string fsiz    = "@PJL SET JOBATTR=\"@FSIZ=";

  if (out.compare(0, first.size(), first) != 0)
    return ::testing::AssertionFailure() << "job does not start with the PJL "
              "header line: \"" << printable(out.substr(0, 80)) << "\"";

  // The first ENTER LANGUAGE line ends the header; the same text later on is part of the body.
  size_t end = out.find(last);
  if (end == std::string::npos)
    return ::testing::AssertionFailure() << "no \"@PJL ENTER LANGUAGE=PDF\" line";
  end += last.size();

  // The length test makes sure that header and trailer do not overlap, so the body length computed
  // below cannot wrap. An empty body is allowed.
  if (out.size() < end + trailer.size() ||
      out.compare(out.size() - trailer.size(), trailer.size(), trailer) != 0)
    return ::testing::AssertionFailure() << "job does not end with the trailer: \""
              << printable(out.substr(out.size() > 40 ? out.size() - 40 : 0)) << "\"";

  env->header  = out.substr(0, end);
  env->body    = out.substr(end, out.size() - end - trailer.size());
  env->trailer = trailer;
  env->header_lines = 0;

  int    fsiz_lines = 0;
  size_t pos = 0;

  while (pos < env->header.size())
  {
    size_t      nl   = env->header.find('\n', pos);
    std::string line = env->header.substr(pos, nl - pos);

    env->header_lines ++;
    pos = nl + 1;

    // The first line begins with the 9-byte escape sequence (ESC and "%-12345X"), which is cut off
    // so that the PJL and control byte tests fit it as well.
    std::string text = env->header_lines == 1 ? line.substr(9) : line;
    if (text.compare(0, 5, "@PJL ") != 0)
      return ::testing::AssertionFailure() << "header line " << env->header_lines
                << " is not a PJL command: \"" << printable(line) << "\"";
    for (char c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return ::testing::AssertionFailure() << "control byte in header line "
                  << env->header_lines << ": \"" << printable(line) << "\"";

    if (line.compare(0, fsiz.size(), fsiz) == 0)
    {
      fsiz_lines ++;
      std::string value = line.substr(fsiz.size());
      // The first character that is not a digit has to be the closing quote at the very end: in
      // 123" it stands at index 3 of 4. At least one digit is needed.
      if (value.size() < 2 || value.back() != '"' ||
          value.find_first_not_of("0123456789") != value.size() - 1)
        return ::testing::AssertionFailure() << "malformed @FSIZ line: \""
                  << printable(line) << "\"";
      env->fsiz = std::stoull(value.substr(0, value.size() - 1));
    }
  }

  if (fsiz_lines != 1)
    return ::testing::AssertionFailure() << fsiz_lines << " @FSIZ lines in the header";

  // The announced size must equal the bytes between header and trailer, so lost or added bytes
  // show up here.
  if (env->fsiz != env->body.size())
    return ::testing::AssertionFailure() << "@FSIZ=" << env->fsiz << " but "
              << env->body.size() << " bytes between header and trailer";

  return ::testing::AssertionSuccess();
}

std::string printable(const std::string &text, size_t max)
{
  std::string shown;

  // max counts bytes of text, not of the result, which may be longer because a line feed becomes
  // two characters and other unprintable bytes four.
  for (size_t i = 0; i < text.size() && i < max; i ++)
  {
    unsigned char c = static_cast<unsigned char>(text[i]);

    if (c == '\n')
      shown += "\\n";
    else if (c < 0x20 || c >= 0x7f)
    {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      shown += hex;
    }
    else
      shown += static_cast<char>(c);
  }

  if (text.size() > max)
    shown += "...";

  return shown;
}

} // namespace kqtest
