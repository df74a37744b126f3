/* Runs a command with the program's trust folder pointing at another folder:
 * LINK (the trust folder's path, a symbolic link) is replaced by a link to
 * FOLDER in one rename, then the command takes this process's place. The
 * benchmark can thus measure trust folders of several sizes run by run in
 * turn, as it does other commands, so that a load that comes and goes on the
 * machine falls on all sizes alike. It adds the same exec to every size.
 *
 * Usage: with_trust_folder LINK FOLDER COMMAND [ARGUMENT...]
 * Built by bench/run with cc; it is not part of the product. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: with_trust_folder LINK FOLDER COMMAND [ARGUMENT...]\n");
    return 2;
  }
  char next[4096];
  if (snprintf(next, sizeof next, "%s.next", argv[1]) >= (int)sizeof next) return 2;
  unlink(next);
  if (symlink(argv[2], next) != 0 || rename(next, argv[1]) != 0) {
    perror(argv[1]);
    return 1;
  }
  execvp(argv[3], argv + 3);
  perror(argv[3]);
  return 127;
}
