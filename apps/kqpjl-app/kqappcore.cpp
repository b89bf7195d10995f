//
// Bridges from the printer application to the work it shares with the
// filter chain: page selection (kqSelectPages()), the page count
// (kqCountPages(), in a thread of its own) and the PostScript converter
// (kqConvertPostScript()), each behind one function of the application.
//

#include "kqappcore.h"

#include "kqconvert.h"
#include "kqpages.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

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
  return kqSelectPages(in_path, ranges, out_fd, reason, reasonsize);
}

//
// 'kqAppNow()' - Seconds on the monotonic clock.
//

double                                  // O - Seconds
kqAppNow(void)
{
  return std::chrono::duration<double>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
}

//
// 'KQ_APP_COUNT' - A page count running in a thread of its own.
//
// Shared by the job and the counting thread; the last of the two to let go
// frees it.  The thread reads the document through a descriptor of its own,
// so the job may end (and the spool file go) before the count does.
//

struct KQ_APP_COUNT
{
  std::mutex              lock;
  std::condition_variable ready;
  int                     fd    = -1;   // the document (the thread's own)
  int                     pages = -1;   // the count, -1 if none
  bool                    done  = false;
  int                     refs  = 2;    // job and thread
};

//
// 'kqAppReleaseCount()' - Let go of a count; the last user frees it.
//

static void
kqAppReleaseCount(KQ_APP_COUNT *count)  // I - Count
{
  bool last;

  {
    std::lock_guard<std::mutex> hold(count->lock);

    last = -- count->refs == 0;
  }

  if (last)
    delete count;
}

//
// 'kqAppCountThread()' - Count the pages of the document.
//

static void *                           // O - Nothing
kqAppCountThread(void *data)            // I - Count
{
  KQ_APP_COUNT *count = static_cast<KQ_APP_COUNT *>(data);
  char         path[64];
  long long    pages = 0;
  char         reason[256];

  snprintf(path, sizeof(path), "/proc/self/fd/%d", count->fd);
  bool ok = !kqCountPages(path, &pages, reason, sizeof(reason)) && pages <= INT_MAX;

  close(count->fd);
  {
    std::lock_guard<std::mutex> hold(count->lock);

    count->pages = ok ? static_cast<int>(pages) : -1;
    count->done  = true;
  }
  count->ready.notify_all();
  kqAppReleaseCount(count);
  return nullptr;
}

//
// 'kqAppStartCount()' - Start counting the pages of the PDF open on fd.
//
// A damaged document can keep libqpdf busy for minutes; the job does not
// wait for that (kqAppFinishCount()).
//

KQ_APP_COUNT *                          // O - Running count, or nullptr
kqAppStartCount(int fd)                 // I - PDF
{
  KQ_APP_COUNT *count = new (std::nothrow) KQ_APP_COUNT;
  pthread_t    thread;

  if (!count)
    return nullptr;

  if ((count->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0)
  {
    delete count;
    return nullptr;
  }

  if (pthread_create(&thread, nullptr, kqAppCountThread, count))
  {
    close(count->fd);
    delete count;
    return nullptr;
  }

  pthread_detach(thread);
  return count;
}

//
// 'kqAppFinishCount()' - The page count, waiting at most wait_ms for it.
//

int                                     // O - Pages, or -1
kqAppFinishCount(KQ_APP_COUNT *count,   // I - Count (released here)
                 int          wait_ms)  // I - Longest wait
{
  if (!count)
    return -1;

  int pages;

  {
    std::unique_lock<std::mutex> hold(count->lock);

    count->ready.wait_for(hold, std::chrono::milliseconds(wait_ms),
                          [count] { return count->done; });
    pages = count->done ? count->pages : -1;
  }

  kqAppReleaseCount(count);
  return pages;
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
  char detail[512] = "";
  int  status = kqConvertPostScript(in_fd, pdf_path, resolution, cancelled,
                                    data, detail, sizeof(detail));

  if (status < 0)
    snprintf(reason, reasonsize, "The PostScript converter ps2pdf cannot be "
             "started (%s): install Ghostscript.", detail);
  else if (status > 0)
    snprintf(reason, reasonsize, "The PostScript document could not be "
             "converted to PDF (%s).", detail[0] ? detail : "ps2pdf failed");

  return status;
}
