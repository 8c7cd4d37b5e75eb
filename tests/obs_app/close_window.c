// Asks a running OBS Studio to quit the way its window's close button does: sends
// WM_DELETE_WINDOW to the main window of process PID on $DISPLAY. OBS 29 quits on SIGINT from
// inside the signal handler itself, which deadlocks in libxcb or crashes in Qt when the signal
// arrives while the window is being drawn; the close message is handled in its event loop.
//
//   obs_app_close_window PID
//
// Exit status: 0 when the message was sent, 1 when the process has no main window (yet), 2
// when the display cannot be opened or the argument is not a process number.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// A window that goes away while we look at it is no error of ours.
static int ignoreErrors(Display *display, XErrorEvent *error) {
  (void)display;
  (void)error;
  return 0;
}

static long windowPid(Display *display, Window window, Atom pidAtom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = NULL;
  long pid = -1;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    if (type == XA_CARDINAL && format == 32 && count == 1)
      pid = (long)*(unsigned long *)data;
    XFree(data);
  }
  return pid;
}

// The main window's title: "OBS 29.0.2 - Profile: ... - Scenes: ...".
static int isMainWindow(Display *display, Window window) {
  char *name = NULL;
  const int main = XFetchName(display, window, &name) && name && strncmp(name, "OBS ", 4) == 0;
  if (name)
    XFree(name);
  return main;
}

static Window findMainWindow(Display *display, Window window, long pid, Atom pidAtom) {
  if (windowPid(display, window, pidAtom) == pid && isMainWindow(display, window))
    return window;
  Window root = None, parent = None, *children = NULL;
  unsigned int count = 0;
  Window found = None;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && found == None; ++i)
      found = findMainWindow(display, children[i], pid, pidAtom);
    if (children)
      XFree(children);
  }
  return found;
}

int main(int argc, char **argv) {
  char *end = NULL;
  const long pid = argc == 2 ? strtol(argv[1], &end, 10) : 0;
  if (argc != 2 || !end || *end || pid <= 0) {
    fprintf(stderr, "usage: %s PID\n", argv[0]);
    return 2;
  }
  Display *display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "%s: cannot open display %s\n", argv[0], XDisplayName(NULL));
    return 2;
  }
  XSetErrorHandler(ignoreErrors);
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  const Window window = findMainWindow(display, DefaultRootWindow(display), pid, pidAtom);
  if (window == None) {
    XCloseDisplay(display);
    return 1;
  }
  XEvent event;
  memset(&event, 0, sizeof(event));
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return sent ? 0 : 1;
}
