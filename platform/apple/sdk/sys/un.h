// The Darwin additions to <sys/un.h> that the peer check uses: the socket
// option level of Unix-domain sockets and the option that reports the
// peer's audit token.
//
// On macOS these come with the system's own <sys/un.h>; on the machines that
// run the compile check the system header is Linux's, which lacks them, so
// this file adds the two values (level SOL_LOCAL 0, option LOCAL_PEERTOKEN 6,
// as the getsockopt call of the peer check names them) to it. Apple's
// reference pages do not document them; the first build against the real
// SDK confirms the values and that they exist for macOS 12.
#pragma once

#include_next <sys/un.h>

// No reference page: the socket option level of Unix-domain sockets.
#ifndef SOL_LOCAL
#define SOL_LOCAL 0
#endif
// No reference page: the option that reports the peer's audit token.
#ifndef LOCAL_PEERTOKEN
#define LOCAL_PEERTOKEN 6
#endif
