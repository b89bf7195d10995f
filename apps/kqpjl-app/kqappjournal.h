//
// The job journal beside the state file (kqappjournal.cpp).
//

#ifndef KQAPPJOURNAL_H
#define KQAPPJOURNAL_H

#include <pappl/pappl.h>

// How a job's change is recorded.
enum kq_app_journal_t
{
  KQ_APP_JOURNAL_LATER,                 // written within a tenth of a second
  KQ_APP_JOURNAL_SYNC,                  // on the disk when the call returns
  KQ_APP_JOURNAL_DELIVERED              // the printer took it whole: completed
};

// Record what a job is now.
extern void kqAppJournalJob(pappl_job_t *job, kq_app_journal_t how);

// PAPPL changes a job in this thread (true), or no longer (false): its
// marks of a changed state file are left out meanwhile (the journal has it).
extern void kqAppJournalJobChange(bool changing);

// Read the journal beside a state file; false if it has none.
extern bool kqAppJournalRead(const char *state_file);

// Write the state file to load: printers from the state file, jobs from the
// journal; false if there is no state file.
extern bool kqAppJournalMerge(const char *merged);

// Give the loaded jobs the messages the journal keeps.
extern void kqAppJournalSetMessages(pappl_system_t *system);

// Write the journal anew from the loaded jobs and start its thread.
extern bool kqAppJournalStart(pappl_system_t *system);

// Save callback: the state file is written by the journal's thread.
extern bool kqAppJournalSaveLater(pappl_system_t *system, void *data);

// The server stops: write what waits; jobs that end from now on are not
// recorded (they print again at the next start).
extern void kqAppJournalStop(void);

#endif // !KQAPPJOURNAL_H
