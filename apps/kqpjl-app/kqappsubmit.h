//
// The "submit" sub-command's options (kqappsubmit.cpp).
//

#ifndef KQAPPSUBMIT_H
#define KQAPPSUBMIT_H

#include <pappl/pappl.h>

// Keep the "-o" options (and "-n") of "submit": its job is checked against
// the printer and sent with all of them; PIN values in argv are wiped.
extern void kqAppNoteSubmitOptions(int argc, char *argv[]);

#endif // !KQAPPSUBMIT_H
