//
// Proof prints: the printer's sample jobs (kqappproof.cpp).
//

#ifndef KQAPPPROOF_H
#define KQAPPPROOF_H

#include <pappl/pappl.h>

// Before PAPPL answers a printer's request: a Get-Jobs for which-jobs
// 'proof-print' is asked of PAPPL for all jobs; true if it was one.
extern bool kqAppAskProofJobs(pappl_client_t *client);

// After PAPPL answered it: only the proof prints stay in the answer.
extern void kqAppKeepProofJobs(pappl_client_t *client);

#endif // !KQAPPPROOF_H
