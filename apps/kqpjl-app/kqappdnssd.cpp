//
// What phones read of a printer over DNS-SD.
//
// PAPPL 1.3 gives the _ipp and _ipps services of a printer the same TXT
// record, so the secure service's "adminurl" is an http: address; a client
// that found the printer by _ipps is sent to its pages over https:.
// libpappl publishes the services through avahi-client, whose
// avahi_entry_group_add_service_strlst() is wrapped here (libpappl calls it
// through its PLT).
//

#include "kqapppappl.h"

#include <avahi-client/publish.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>


#include <cstring>
#include <string>

//
// 'kqAppSecureTXT()' - The TXT record of a secure service: a copy with an
//                      https: adminurl (the caller frees it).
//

static AvahiStringList *                // O - New record
kqAppSecureTXT(AvahiStringList *txt)    // I - PAPPL's record
{
  AvahiStringList *secure = nullptr;

  for (AvahiStringList *item = txt; item; item = avahi_string_list_get_next(item))
  {
    char   *key = nullptr, *value = nullptr;
    size_t size = 0;

    if (!avahi_string_list_get_pair(item, &key, &value, &size) && key &&
        !strcmp(key, "adminurl") && value && !strncmp(value, "http://", 7))
    {
      std::string url = std::string("https://") + (value + 7);

      secure = avahi_string_list_add_pair(secure, key, url.c_str());
    }
    else
      secure = avahi_string_list_add_arbitrary(secure,
                                               avahi_string_list_get_text(item),
                                               avahi_string_list_get_size(item));

    avahi_free(key);
    avahi_free(value);
  }

  // Each item was put in front of the ones before: the order is PAPPL's again.
  return avahi_string_list_reverse(secure);
}

//
// 'avahi_entry_group_add_service_strlst()' - Publish a service, the secure
//                                            one with its own addresses.
//

extern "C" int                          // O - 0 or an avahi error
avahi_entry_group_add_service_strlst(AvahiEntryGroup   *group,    // I - Group
                                     AvahiIfIndex      interface, // I - Interface
                                     AvahiProtocol     protocol,  // I - Protocol
                                     AvahiPublishFlags flags,     // I - Flags
                                     const char        *name,     // I - Instance
                                     const char        *type,     // I - Type
                                     const char        *domain,   // I - Domain
                                     const char        *host,     // I - Host
                                     uint16_t          port,      // I - Port
                                     AvahiStringList   *txt)      // I - TXT record
{
  typedef int (*add_t)(AvahiEntryGroup *, AvahiIfIndex, AvahiProtocol,
                       AvahiPublishFlags, const char *, const char *,
                       const char *, const char *, uint16_t, AvahiStringList *);
  static add_t real = reinterpret_cast<add_t>(
      kqAppRealFunction(KQ_APP_REAL_avahi_entry_group_add_service_strlst));

  if (!real)
    return -1;                          // AVAHI_ERR_FAILURE

  if (!type || strcmp(type, "_ipps._tcp") || !txt)
    return real(group, interface, protocol, flags, name, type, domain, host,
                port, txt);

  AvahiStringList *secure = kqAppSecureTXT(txt);
  int             status  = real(group, interface, protocol, flags, name, type,
                                 domain, host, port, secure ? secure : txt);

  avahi_string_list_free(secure);
  return status;
}
