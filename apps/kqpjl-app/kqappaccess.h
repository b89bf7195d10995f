//
// Who may administer the printer application and who sees a job's private
// values (kqappaccess.cpp).
//

#ifndef KQAPPACCESS_H
#define KQAPPACCESS_H

// Set the administrators' group besides root and the application's user
// (lpadmin by default; "" for none).
extern void kqAppSetAdminGroup(const char *group);

#endif // !KQAPPACCESS_H
