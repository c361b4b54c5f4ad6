/* Starts a program and measures the time from its start to the moment its window is mapped on the
 * X display ($DISPLAY): the first window titled TITLE that becomes viewable.
 *
 *   velmora-map-timer TITLE PROGRAM [ARGUMENTS...]
 *
 * Prints "<milliseconds> <process id>" on a line of its own once the window is mapped, then stays
 * the program's parent until it ends (the caller measures it meanwhile and ends it) and exits with
 * 0. Exits 1, ending the program, when no such window shows within 120 s or the program ends
 * first.
 *
 * The X connection watches the creation of every top-level window before the program starts, so
 * no map can go unseen: each new window is watched for its own map, and its title is read when it
 * maps (a window manager may have put it inside a frame by then).
 */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static const long kDeadlineMs = 120000;

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

/* Whether the window's title (_NET_WM_NAME, else WM_NAME) is `title`. */
static int has_title(Display* d, Window w, const char* title) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = NULL;
  int same = 0;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != NULL) {
    same = strcmp((const char*)data, title) == 0;
    XFree(data);
    if (same) return 1;
  }
  char* name = NULL;
  if (XFetchName(d, w, &name) && name != NULL) {
    same = strcmp(name, title) == 0;
    XFree(name);
  }
  return same;
}

static int is_viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: velmora-map-timer TITLE PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  const char* title = argv[1];
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "velmora-map-timer: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);

  const long started = now_ms();
  /* The program's output goes to our error stream, so whoever reads our answer sees its end. */
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[2], &actions, NULL, argv + 2, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fprintf(stderr, "velmora-map-timer: cannot start %s: %s\n", argv[2], strerror(rc));
    return 1;
  }

  const int fd = ConnectionNumber(d);
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      Window w = None;
      if (e.type == CreateNotify) {
        /* Watch the new window's own map (delivered wherever it is reparented to); it may have
         * mapped before the watch began, so look once too. */
        w = e.xcreatewindow.window;
        XSelectInput(d, w, StructureNotifyMask);
        if (!is_viewable(d, w)) continue;
      } else if (e.type == MapNotify) {
        w = e.xmap.window;
      } else {
        continue;
      }
      if (has_title(d, w, title)) {
        printf("%ld %d\n", now_ms() - started, (int)pid);
        fflush(stdout);
        XCloseDisplay(d);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return 0;
      }
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "velmora-map-timer: %s ended before its window showed\n", argv[2]);
      return 1;
    }
    if (now_ms() - started > kDeadlineMs) {
      fprintf(stderr, "velmora-map-timer: no window titled \"%s\" within %ld s\n", title,
              kDeadlineMs / 1000);
      kill(pid, SIGTERM);
      return 1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 100);
  }
}
