//
// Driver of the PJL filters kqpdfpjl and kqpspjl.
//
// Both programs are built from this file; KQ_INPUT_POSTSCRIPT selects the
// input stage.  kqpdfpjl spools its PDF into a temporary file; kqpspjl has
// ps2pdf convert its PostScript into that file.  Then the document is
// measured and sent as one PJL job: header, the PDF byte for byte, trailer.
// Nothing reaches standard output until the whole document is spooled, so a
// failed job never leaves a half-written envelope in the printer stream.
//
// Usage:
//
//   kqpdfpjl job-id user title copies options [file]
//   kqpspjl  job-id user title copies options [file]
//

#include "kqio.h"
#include "kqlinuxprint.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

//
// Local globals...
//

// Header buffer handed to kqMakePJL().
static char chPJL[KQ_PJL_MAX];

// Largest document the "@FSIZ" attribute (32 bits) can describe.
static constexpr uint64_t KQ_DOC_MAX = UINT32_MAX;

//
// Local functions...
//

static int kqCheckSize(const struct stat *stbuf, const char *name);
static int kqOpenInput(int argc, char *argv[], KQ_FD *input,
                       const char **in_name);
static int kqSendJob(const char *path, LPKQ_OPTION_T opt);
#ifdef KQ_INPUT_POSTSCRIPT
static int kqExecFilter(const char *const *arg, int in_fd);
static int kqConvertInput(int in_fd, KQ_TEMPFILE *tmp, LPKQ_OPTION_T opt);
#else
static int kqSpoolInput(int in_fd, const char *in_name, KQ_TEMPFILE *tmp);
#endif // KQ_INPUT_POSTSCRIPT

//
// 'main()' - Send one job to the printer as a PJL envelope around a PDF.
//

int                                     // O - 0 on success, -2 on failure
main(int  argc,                         // I - Number of arguments
     char *argv[])                      // I - Filter command line
{
  setvbuf(stderr, nullptr, _IONBF, 0);

  if (argc < 6)
  {
    fprintf(stderr, "Usage: %s job-id user title copies options [file]\n",
            argc > 0 ? argv[0] : "kqpdfpjl");
    return -2;
  }

  kqInitSignals();

  printOption = printOptionDefault;
  kqGetPrintOptions(argc, argv, &printOption);

  KQ_FD       input;
  [[maybe_unused]] const char *in_name;
  KQ_TEMPFILE tmp;
  int         in_fd = kqOpenInput(argc, argv, &input, &in_name);

  if (in_fd < 0)
    return -2;

#ifdef KQ_INPUT_POSTSCRIPT
  if (kqConvertInput(in_fd, &tmp, &printOption))
    return -2;
#else
  if (kqSpoolInput(in_fd, in_name, &tmp))
    return -2;
#endif // KQ_INPUT_POSTSCRIPT

  if (kqSendJob(tmp.path(), &printOption))
    return -2;

  tmp.remove();
  return 0;
}

//
// 'kqOpenInput()' - Open the document: the named file, else standard input.
//

static int                              // O - Input descriptor, -1 on error
kqOpenInput(int        argc,            // I - Number of arguments
            char       *argv[],         // I - Filter command line
            KQ_FD      *input,          // O - Owner of an opened file
            const char **in_name)       // O - Name for messages
{
  int in_fd = 0;

  *in_name = "standard input";

  if (argc > 6)
  {
    *in_name = argv[6];
    input->reset(open(argv[6], O_RDONLY | O_CLOEXEC));

    if (!input->valid())
    {
      kqLogError("Unable to open '%s': %s", argv[6], strerror(errno));
      return -1;
    }

    in_fd = input->get();
  }

  // A named or redirected regular file shows its size before any spooling.
  struct stat stbuf;

  if (fstat(in_fd, &stbuf) == 0 && kqCheckSize(&stbuf, *in_name))
    return -1;

  return in_fd;
}

//
// 'kqCheckSize()' - Refuse a regular file too large for the "@FSIZ" field.
//

static int                              // O - 0 if it fits, -1 if not
kqCheckSize(const struct stat *stbuf,   // I - Status of the document
            const char        *name)    // I - Name for messages
{
  if (S_ISREG(stbuf->st_mode) &&
      static_cast<uint64_t>(stbuf->st_size) > KQ_DOC_MAX)
  {
    kqLogError("Document %s is too large for the printer (%lld bytes, at most "
               "%llu)", name, static_cast<long long>(stbuf->st_size),
               static_cast<unsigned long long>(KQ_DOC_MAX));
    return -1;
  }

  return 0;
}

#ifndef KQ_INPUT_POSTSCRIPT
//
// 'kqSpoolInput()' - Copy the PDF into the spool file.
//

static int                              // O - 0 on success, -1 on error
kqSpoolInput(int         in_fd,         // I - Document
             const char  *in_name,      // I - Name for messages
             KQ_TEMPFILE *tmp)          // O - Spool file
{
  KQ_FD fd_out(tmp->create());

  if (!fd_out.valid())
  {
    kqLogError("file not opend. %s", tmp->path());
    return -1;
  }

  KQ_COPY_RESULT result = kqCopyFd(in_fd, fd_out.get());

  if (result != COPY_OK)
  {
    kqLogCopyError(result, in_name, tmp->path());
    return -1;
  }

  if (fd_out.close())
  {
    kqLogError("Unable to write %s: %s", tmp->path(), strerror(errno));
    return -1;
  }

  return 0;
}
#endif // !KQ_INPUT_POSTSCRIPT

#ifdef KQ_INPUT_POSTSCRIPT
//
// 'kqConvertInput()' - Have ps2pdf turn the PostScript into the spool file.
//

static int                              // O - 0 on success, -1 on error
kqConvertInput(int           in_fd,     // I - PostScript document
               KQ_TEMPFILE   *tmp,      // O - Spool file holding the PDF
               LPKQ_OPTION_T opt)       // I - Job options (resolution)
{
  KQ_FD fd_tmp(tmp->create());

  if (!fd_tmp.valid())
  {
    kqLogError("file not opend. %s", tmp->path());
    return -1;
  }
  fd_tmp.close();                       // the converter writes by path

  char        resolution[64];
  const char  *argPS2PDF[6] = { "ps2pdf", "-dQUIET", "-r", "-", " ", nullptr };

  snprintf(resolution, sizeof(resolution), "%s%d", "-r", opt->resolution);
  argPS2PDF[2] = resolution;
  argPS2PDF[4] = tmp->path();

  return kqExecFilter(argPS2PDF, in_fd) ? -1 : 0;
}

//
// 'kqExecFilter()' - Run the converter and wait for it to end.
//
// The converter reads the document as its standard input and may talk on
// its standard output, which goes to our standard error (the scheduler's
// log) so that nothing ever precedes the header in the printer stream.
//

static int                              // O - 0 on success, -1 if no process,
                                        //     1 if it failed
kqExecFilter(const char *const *arg,    // I - Argument vector, null-ended
             int               in_fd)   // I - Converter's standard input
{
  kqBlockSignals(true);

  pid_t pid = fork();

  if (pid < 0)
  {
    kqBlockSignals(false);
    kqLogError("ps2pdf process does not exist.");
    return -1;
  }

  if (pid == 0)
  {
    kqResetChildSignals();

    if ((in_fd != 0 && dup2(in_fd, 0) < 0) || dup2(2, 1) < 0)
      _exit(255);

    execvp(arg[0], const_cast<char *const *>(arg));

    // Only the parent reports the failure; say why in the debug log.
    char line[256];
    int  n = snprintf(line, sizeof(line), "DEBUG: Unable to execute %s: %s\n",
                      arg[0], strerror(errno));
    if (n > 0)
      kqWriteAll(2, line, static_cast<size_t>(n) < sizeof(line)
                              ? static_cast<size_t>(n) : sizeof(line) - 1);
    _exit(255);
  }

  kqSetChildPid(pid);
  kqBlockSignals(false);

  // Wait for the end without reaping, so that a cancel arriving meanwhile
  // still finds the converter's pid valid; then forget it and reap.
  siginfo_t info;
  int       status = 0;
  pid_t     ended;

  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR)
    ;

  kqBlockSignals(true);
  kqSetChildPid(0);
  while ((ended = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
    ;
  kqBlockSignals(false);

  if (ended != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
  {
    kqLogError("ps2pdf process is abnormal end.");
    return 1;
  }

  return 0;
}
#endif // KQ_INPUT_POSTSCRIPT

//
// 'kqSendJob()' - Write header, document and trailer to standard output.
//

static int                              // O - 0 on success, -1 on error
kqSendJob(const char    *path,          // I - Spooled PDF
          LPKQ_OPTION_T opt)            // IO - Job options
{
  KQ_FD       fd_in(open(path, O_RDONLY | O_CLOEXEC));
  struct stat stbuf;

  if (!fd_in.valid())
  {
    kqLogError("file not opend. %s", path);
    return -1;
  }

  if (fstat(fd_in.get(), &stbuf))
  {
    kqLogError("Unable to read %s: %s", path, strerror(errno));
    return -1;
  }

  if (kqCheckSize(&stbuf, path))
    return -1;

  opt->size = static_cast<uint32_t>(stbuf.st_size);
  kqMakePJL(chPJL, opt);

  if (kqWriteAll(1, chPJL, strlen(chPJL)))
  {
    kqLogError("Unable to write standard output: %s", strerror(errno));
    return -1;
  }

  KQ_COPY_RESULT result = kqCopyFd(fd_in.get(), 1);

  if (result != COPY_OK)
  {
    kqLogCopyError(result, path, "standard output");
    return -1;
  }

  if (kqWriteAll(1, PJLTrailer, sizeof(PJLTrailer) - 1))
  {
    kqLogError("Unable to write standard output: %s", strerror(errno));
    return -1;
  }

  return 0;
}
