//
// The devices a printer may have and their discovery (kqappdevices.cpp).
//

#ifndef KQAPPDEVICES_H
#define KQAPPDEVICES_H

// Limit device listings to "local", "network" or "all" types; 0 or -1.
extern int kqAppSetDeviceTypes(const char *value);

// Whether a printer may have this device URI (socket: and usb: only).
extern bool kqAppIsAllowedDevice(const char *device_uri);

// Register the device schemes printers may use; before any device is used.
extern void kqAppRegisterDevices(void);

#endif // !KQAPPDEVICES_H
