/* A stand-in for node, npm and agent-browser in the tests. Copied (or linked) under the name it
 * plays, it records each call in "<exe>.calls/<pid>/" (argv and environ exactly as the kernel
 * shows them in /proc/self, stdin when told to read it) and then follows "<exe>.behaviour":
 * one action per line, "KEY ACTION ARGUMENT", run when KEY is "*" or equals one of its arguments.
 *
 *   out TEXT / err TEXT   write TEXT (escapes \n \r \t \\ \xHH) to stdout / stderr
 *   stdin                 read standard input to its end into the call's "stdin" file
 *   closein               close standard input without reading
 *   sleep MS              sleep
 *   mkdir PATH            create a folder and its parents
 *   write PATH TEXT       create a file
 *   link TARGET PATH      create a symbolic link
 *   spawn PATH ARGS       start PATH with ARGS (blank-separated) as a detached grandchild: its own
 *                         session, its parent gone at once, so it is nobody's child but a reaper's
 *   exit N                end with code N
 *   signal N              end by signal N
 * In PATH and TARGET, "{prefix}" stands for the value of a "--prefix=" argument. A "done" file
 * marks a call that reached its end. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char call_dir[PATH_MAX];
static const char* prefix = "";

static void copy_proc(const char* from, const char* name) {
  char to[PATH_MAX];
  snprintf(to, sizeof to, "%s/%s", call_dir, name);
  int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char buf[65536];
  ssize_t n;
  while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0) (void)!write(out, buf, (size_t)n);
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

static void mkdirs(const char* path) {
  char p[PATH_MAX];
  snprintf(p, sizeof p, "%s", path);
  for (char* s = p + 1; *s; ++s) {
    if (*s != '/') continue;
    *s = 0;
    mkdir(p, 0755);
    *s = '/';
  }
  mkdir(p, 0755);
}

static void parent_dirs(const char* path) {
  char p[PATH_MAX];
  snprintf(p, sizeof p, "%s", path);
  char* slash = strrchr(p, '/');
  if (slash && slash != p) {
    *slash = 0;
    mkdirs(p);
  }
}

/* Replaces "{prefix}" in `in`. */
static void expand(const char* in, char* out, size_t size) {
  size_t o = 0;
  while (*in && o + 1 < size) {
    if (strncmp(in, "{prefix}", 8) == 0) {
      for (const char* p = prefix; *p && o + 1 < size; ++p) out[o++] = *p;
      in += 8;
    } else {
      out[o++] = *in++;
    }
  }
  out[o] = 0;
}

static size_t unescape(const char* in, char* out) {
  size_t o = 0;
  while (*in) {
    if (*in == '\\' && in[1]) {
      ++in;
      switch (*in) {
        case 'n': out[o++] = '\n'; break;
        case 'r': out[o++] = '\r'; break;
        case 't': out[o++] = '\t'; break;
        case 'x': {
          char hex[3] = {in[1], in[1] ? in[2] : 0, 0};
          out[o++] = (char)strtol(hex, NULL, 16);
          in += 2;
          break;
        }
        default: out[o++] = *in;
      }
      ++in;
    } else {
      out[o++] = *in++;
    }
  }
  return o;
}

static void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w <= 0) return;
    data += w;
    n -= (size_t)w;
  }
}

int main(int argc, char** argv) {
  char exe[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len < 0) return 120;
  exe[len] = 0;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--prefix=", 9) == 0) prefix = argv[i] + 9;

  /* The record is made under a hidden name and renamed into place whole, so a test that sees a
   * call also sees its argv and environ, however loaded the machine. */
  char final_dir[PATH_MAX];
  snprintf(final_dir, sizeof final_dir, "%s.calls/%d", exe, (int)getpid());
  snprintf(call_dir, sizeof call_dir, "%s.calls/.%d.tmp", exe, (int)getpid());
  mkdirs(call_dir);
  {
    /* File times are too coarse to order calls made in quick succession. */
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char to[PATH_MAX + 16];
    snprintf(to, sizeof to, "%s/started", call_dir);
    FILE* started = fopen(to, "w");
    if (started) {
      fprintf(started, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
      fclose(started);
    }
  }
  copy_proc("/proc/self/cmdline", "argv");
  copy_proc("/proc/self/environ", "environ");
  if (rename(call_dir, final_dir) == 0) snprintf(call_dir, sizeof call_dir, "%s", final_dir);

  char behaviour[PATH_MAX];
  snprintf(behaviour, sizeof behaviour, "%s.behaviour", exe);
  FILE* f = fopen(behaviour, "r");
  int code = 0;
  char* line = NULL;
  size_t cap = 0;
  while (f && getline(&line, &cap, f) > 0) {
    line[strcspn(line, "\n")] = 0;
    char* key = strtok(line, " ");
    char* action = strtok(NULL, " ");
    char* rest = strtok(NULL, "");
    if (!key || !action) continue;
    int match = strcmp(key, "*") == 0;
    for (int i = 1; i < argc && !match; ++i) match = strcmp(key, argv[i]) == 0;
    if (!match) continue;
    static char buf[1 << 16], path[PATH_MAX], target[PATH_MAX];
    if (strcmp(action, "out") == 0 || strcmp(action, "err") == 0) {
      size_t n = unescape(rest ? rest : "", buf);
      write_all(action[0] == 'o' ? 1 : 2, buf, n);
    } else if (strcmp(action, "stdin") == 0) {
      char to[PATH_MAX];
      snprintf(to, sizeof to, "%s/stdin", call_dir);
      int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ssize_t n;
      while ((n = read(0, buf, sizeof buf)) > 0) write_all(out, buf, (size_t)n);
      close(out);
    } else if (strcmp(action, "closein") == 0) {
      close(0);
    } else if (strcmp(action, "sleep") == 0) {
      long ms = atol(rest ? rest : "0");
      struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
    } else if (strcmp(action, "mkdir") == 0) {
      expand(rest ? rest : "", path, sizeof path);
      mkdirs(path);
    } else if (strcmp(action, "write") == 0) {
      char* p = strtok(rest, " ");
      char* text = strtok(NULL, "");
      expand(p ? p : "", path, sizeof path);
      parent_dirs(path);
      size_t n = unescape(text ? text : "", buf);
      int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      write_all(out, buf, n);
      close(out);
    } else if (strcmp(action, "link") == 0) {
      char* t = strtok(rest, " ");
      char* p = strtok(NULL, "");
      expand(t ? t : "", target, sizeof target);
      expand(p ? p : "", path, sizeof path);
      parent_dirs(path);
      unlink(path);
      (void)!symlink(target, path);
    } else if (strcmp(action, "spawn") == 0) {
      char* args[32];
      int n = 0;
      for (char* a = strtok(rest, " "); a && n < 31; a = strtok(NULL, " ")) args[n++] = a;
      args[n] = NULL;
      if (n == 0) continue;
      pid_t middle = fork();
      if (middle == 0) {
        setsid();
        if (fork() == 0) {
          execv(args[0], args);
          _exit(127);
        }
        _exit(0);
      }
      if (middle > 0) waitpid(middle, NULL, 0);
    } else if (strcmp(action, "signal") == 0) {
      signal(atoi(rest ? rest : "9"), SIG_DFL);
      raise(atoi(rest ? rest : "9"));
    } else if (strcmp(action, "exit") == 0) {
      code = atoi(rest ? rest : "0");
      break;
    }
  }
  free(line);
  if (f) fclose(f);
  char done[PATH_MAX];
  snprintf(done, sizeof done, "%s/done", call_dir);
  close(open(done, O_WRONLY | O_CREAT, 0644));
  return code;
}
