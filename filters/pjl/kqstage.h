//
// Input stage of the PJL filters: how the document reaches the envelope.
//
// kqpdfpjl and kqpspjl share one driver (kqpjl.cpp) and differ only in the
// stage linked with it: kqspool.cpp takes the PDF as it comes (a regular
// file as it is, anything else spooled), kqpsconvert.cpp has ps2pdf turn the
// PostScript into a PDF.  Either way the driver gets one descriptor and the
// exact number of bytes to send from it.
//

#ifndef KQSTAGE_H
#define KQSTAGE_H

#include "kqfd.h"
#include "kqtempfile.h"
#include "kqlinuxprint.h"

#include <sys/types.h>

#include <cstdint>

// Largest document the "@FSIZ" attribute (32 bits) can describe.
constexpr uint64_t KQ_DOC_MAX = UINT32_MAX;

//
// 'KQ_DOCUMENT' - The PDF to send: a descriptor, where it starts, its size.
//
// The stage owns what it opened or made (the named input file, the spool
// file); all of it is released when the record goes out of scope.
//
struct KQ_DOCUMENT
{
  int         fd     = -1;              // descriptor the body is sent from
  off_t       offset = 0;               // where the document starts in fd
  uint64_t    size   = 0;               // bytes announced and sent
  const char  *name  = "standard input";// name for messages
  KQ_FD       input;                    // owner of a named input file
  KQ_FD       spool_fd;                 // owner of the spool descriptor
  KQ_TEMPFILE spool;                    // owner of the spool file
};

// Start on the document before the job's options are known, where that
// can be done and undone (kqpspjl: the converter, at a resolution read
// cheaply from the options text and the PPD, for a document it can read
// again); silent, as every failure is met again by kqGetDocument().
extern void kqStartDocument(int argc, char *argv[]);

// Drop what kqStartDocument() started (a job that fails or is cancelled
// before kqGetDocument()).
extern void kqDropDocument(void);

// Get the job's PDF ready to send; 0 on success, -1 after an "ERROR: " line
// (or when a cancel arrived: kqTerminateSignal() then says which).
extern int kqGetDocument(int argc, char *argv[], LPKQ_OPTION_T opt,
                         KQ_DOCUMENT *doc);

// Report a document without any data: a named file that is empty, or
// standard input that ended at once, which points at the filter before
// this one (the stage names it in kq_previous_stage).
extern void kqLogNoDocument(const KQ_DOCUMENT *doc);

// What usually writes this filter's standard input, for that message.
extern const char kq_previous_stage[];

#endif // !KQSTAGE_H
