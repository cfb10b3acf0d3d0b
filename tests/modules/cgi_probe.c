/* A CGI program for the runner's tests. Its script file (the last argument)
 * names what to do on its first line:
 *   env           print the arguments and the whole environment
 *   stdin         print what arrives on standard input
 *   raw           print the rest of the script file as it is
 *   ignore-stdin  answer without reading standard input
 *   big           answer with 300000 bytes
 *   crash         start an answer, then die of a signal
 *   hang          never answer (its pid goes to <script>.pid)
 *   exit3         end with status 3 and no output
 *   linger        answer and end, leaving a child that holds the output open
 *                 (its pid goes to <script>.pid) */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static void WritePid(const char* script, pid_t pid) {
  char name[4096];
  snprintf(name, sizeof name, "%s.pid", script);
  FILE* p = fopen(name, "w");
  if (p) {
    fprintf(p, "%d", (int)pid);
    fclose(p);
  }
}

static const char* kHeader = "Content-Type: text/plain\r\n\r\n";

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* script = argv[argc - 1];
  FILE* f = fopen(script, "rb");
  if (!f) return 2;
  char what[64] = "";
  if (!fgets(what, sizeof what, f)) return 2;
  what[strcspn(what, "\r\n")] = '\0';

  if (strcmp(what, "env") == 0) {
    fputs(kHeader, stdout);
    for (int i = 1; i < argc; ++i) printf("ARG=%s\n", argv[i]);
    puts("--");
    for (char** e = environ; *e; ++e) puts(*e);
  } else if (strcmp(what, "stdin") == 0) {
    fputs(kHeader, stdout);
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) fwrite(buf, 1, n, stdout);
  } else if (strcmp(what, "raw") == 0) {
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
  } else if (strcmp(what, "ignore-stdin") == 0) {
    fputs(kHeader, stdout);
    fputs("not listening", stdout);
  } else if (strcmp(what, "big") == 0) {
    fputs(kHeader, stdout);
    for (int i = 0; i < 300000; ++i) putchar('x');
  } else if (strcmp(what, "crash") == 0) {
    fputs(kHeader, stdout);
    fputs("half", stdout);
    fflush(stdout);
    abort();
  } else if (strcmp(what, "hang") == 0) {
    WritePid(script, getpid());
    for (;;) pause();
  } else if (strcmp(what, "exit3") == 0) {
    return 3;
  } else if (strcmp(what, "linger") == 0) {
    fputs(kHeader, stdout);
    fputs("done early", stdout);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      sleep(60);
      _exit(0);
    }
    WritePid(script, child);
  } else {
    return 2;
  }
  fflush(stdout);
  return 0;
}
