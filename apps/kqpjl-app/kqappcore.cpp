//
// Bridges from the printer application to the work it shares with the
// filter chain: option resolution into the record, page selection and the
// PostScript converter.  Each is one function, so the application calls the
// shared implementation through a single place.
//

#include "kqapp.h"

#include "kqio.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

//
// Local functions...
//

static int  kqAppRunTool(const char *const *argv, int in_fd, int out_fd,
                         int (*cancelled)(void *data), void *data,
                         char *detail, size_t detailsize);

//
// 'kqAppResolveOptions()' - Fill the record from KQ job options.
//
// There is no PPD: the options name the core's choice keywords directly,
// and each option_list row takes its value the way the filters take a job
// option the PPD does not define.
//

int                                     // O - Always 0
kqAppResolveOptions(const char    *user,        // I - Requesting user
                    const char    *title,       // I - Job name
                    int           copies,       // I - Copies
                    int           num_options,  // I - KQ job options
                    cups_option_t *options,     // I - Their values
                    LPKQ_OPTION_T opt)          // O - Record
{
  *opt = printOptionDefault;

  if (title && *title)
    kqCopyText(opt->job_name, sizeof(opt->job_name), title);
  if (user && *user)
    kqCopyText(opt->user_name, sizeof(opt->user_name), user);

  opt->copies = (copies >= 1 && copies <= 999) ? copies : 1;

  for (const KQ_PPD_OPT_LIST &row : option_list)
  {
    const char *value = cupsGetOption(row.ppd_key, num_options, options);

    if (!value)
      continue;

    switch (row.mode)
    {
      case MODE_CHOICE :
          for (int i = 0; i < row.num_options; i ++)
          {
            if (strcmp(row.ppd_options[i].key, value))
              continue;

            opt->*(row.p_value) = row.ppd_options[i].num;
            if (!strcmp(row.ppd_key, "KQOutputMode"))
              opt->resolution = strcmp(value, "Quality2") ? 600 : 1200;
          }
          break;

      case MODE_NUMBER :
          opt->*(row.p_value) = atoi(value);
          break;

      case MODE_STRING :
          kqCopyText(opt->*(row.p_string), KQ_TEXT_MAX, value);
          break;

      default :
          break;
    }
  }

  return 0;
}

//
// 'kqAppRunTool()' - Run a helper program and wait for it.
//
// The helper runs in its own process group with standard input and output
// as given and its messages kept for the reason; a cancel stops the group.
//

static int                              // O - 0 ok, -1 not started, 1 failed
kqAppRunTool(const char *const *argv,   // I - Program and arguments
             int               in_fd,   // I - Standard input
             int               out_fd,  // I - Standard output
             int               (*cancelled)(void *data), // I - Cancel test
             void              *data,   // I - Its data
             char              *detail, // O - First message line
             size_t            detailsize) // I - Size of detail
{
  int fds[2];

  detail[0] = '\0';

  if (pipe2(fds, O_CLOEXEC))
    return -1;

  KQ_FD err_read(fds[0]), err_write(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t          attr;
  sigset_t                   defaults;
  pid_t                      pid;

  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigemptyset(&defaults);
  posix_spawnattr_setsigmask(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                  POSIX_SPAWN_SETSIGMASK);

  int err = posix_spawnp(&pid, argv[0], &actions, &attr,
                         const_cast<char *const *>(argv), environ);

  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  err_write.reset();

  if (err)
  {
    snprintf(detail, detailsize, "%s: %s", argv[0], strerror(err));
    return -1;
  }

  // Collect its messages while waiting; check for a cancel now and then.
  fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  char   buffer[1024];
  size_t used   = 0;
  int    status = 0;
  bool   killed = false;
  time_t kill_time = 0;

  for (;;)
  {
    ssize_t n = read(err_read.get(), buffer + used, sizeof(buffer) - 1 - used);

    if (n > 0)
      used += static_cast<size_t>(n);
    else if (used == sizeof(buffer) - 1)
    {
      char sink[1024];               // keep draining, so the child never blocks
      while (read(err_read.get(), sink, sizeof(sink)) > 0)
        ;
    }

    pid_t ended = waitpid(pid, &status, WNOHANG);

    if (ended == pid)
      break;
    if (ended < 0 && errno != EINTR)
      return 1;

    if (!killed && cancelled && cancelled(data))
    {
      kill(-pid, SIGTERM);
      killed    = true;
      kill_time = time(nullptr);
    }
    else if (killed && time(nullptr) - kill_time > 5)
      kill(-pid, SIGKILL);

    if (n <= 0)
      usleep(20000);
  }

  buffer[used] = '\0';
  buffer[strcspn(buffer, "\r\n")] = '\0';
  kqCopyText(detail, detailsize, buffer);

  if (killed)
  {
    snprintf(detail, detailsize, "cancelled");
    return 1;
  }

  if (!WIFEXITED(status))
    return 1;

  return WEXITSTATUS(status);
}

//
// 'kqAppSelectPages()' - Write the selected pages of a PDF to out_fd.
//

int                                     // O - 0 on success, -1 on error
kqAppSelectPages(const char *in_path,   // I - PDF
                 const char *ranges,    // I - Page ranges ("1-3,5")
                 int        out_fd,     // I - Destination
                 char       *reason,    // O - Why it failed
                 size_t     reasonsize) // I - Size of reason
{
  const char *argv[] = { "qpdf", "--no-warn", "--warning-exit-0", in_path,
                         "--pages", ".", ranges, "--", "-", nullptr };
  char       detail[256];
  KQ_FD      null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int        status = kqAppRunTool(argv, null_fd.get(), out_fd, nullptr,
                                   nullptr, detail, sizeof(detail));

  if (status == 0)
    return 0;

  if (status < 0)
    snprintf(reason, reasonsize, "Unable to select pages %s: qpdf cannot be "
             "started (%s).", ranges, detail);
  else
    snprintf(reason, reasonsize, "Unable to select pages %s of the document: "
             "%s", ranges, detail[0] ? detail : "qpdf failed.");
  return -1;
}

//
// 'kqAppConvertPostScript()' - Convert PostScript into a PDF with ps2pdf.
//

int                                     // O - 0, -1 no converter, 1 failed
kqAppConvertPostScript(int    in_fd,    // I - PostScript
                       const char *pdf_path, // I - PDF to write
                       int    resolution,// I - Resolution (600 or 1200)
                       int    (*cancelled)(void *data), // I - Cancel test
                       void   *data,    // I - Its data
                       char   *reason,  // O - Why it failed
                       size_t reasonsize) // I - Size of reason
{
  char       res[32];
  char       detail[256];
  const char *argv[] = { "ps2pdf", "-dQUIET", res, "-", pdf_path, nullptr };
  KQ_FD      null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));

  snprintf(res, sizeof(res), "-r%d", resolution);

  int status = kqAppRunTool(argv, in_fd, null_fd.get(), cancelled, data,
                            detail, sizeof(detail));

  if (status < 0)
  {
    snprintf(reason, reasonsize, "The PostScript converter ps2pdf cannot be "
             "started (%s): install Ghostscript.", detail);
    return -1;
  }

  struct stat st;

  if (status == 0 && (stat(pdf_path, &st) || st.st_size == 0))
    status = 1, snprintf(detail, sizeof(detail), "no PDF was written");

  if (status)
  {
    snprintf(reason, reasonsize, "The PostScript document could not be "
             "converted to PDF (%s).", detail[0] ? detail : "ps2pdf failed");
    return 1;
  }

  return 0;
}
