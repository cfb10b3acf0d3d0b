/* Reports the state a started program inherits: a CGI header (so that it can
 * also stand behind the CGI runner), its blocked and ignored signal masks as
 * /proc/self/status gives them, and "fd N" for every descriptor it holds. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  fputs("Content-Type: text/plain\r\n\r\n", stdout);
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return 2;
  char line[512];
  while (fgets(line, sizeof line, status))
    if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) fputs(line, stdout);
  fclose(status);
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return 2;
  const int own = dirfd(fds);
  for (struct dirent* e; (e = readdir(fds)) != NULL;) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    printf("fd %s\n", e->d_name);
  }
  closedir(fds);
  return 0;
}
