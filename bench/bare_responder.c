/* The floor the test server's media echo is measured against: a bare UDP
 * echo with one recvfrom and one sendto per datagram, no parsing, no
 * sessions, no limits. It binds ADDRESS on a free port, prints the port,
 * and echoes every datagram (as a media echo: byte 5 set to 4) until it is
 * killed. Usage: bare_responder ADDRESS */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bare_responder ADDRESS\n");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  if (fd < 0 || inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
      bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("bare_responder");
    return 1;
  }
  int size = 1 << 22;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  socklen_t len = sizeof addr;
  getsockname(fd, (struct sockaddr*)&addr, &len);
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  unsigned char buf[2048];
  for (;;) {
    struct sockaddr_in from;
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr*)&from, &fromLen);
    if (n <= 0) continue;
    if (n > 5) buf[5] = 4;
    sendto(fd, buf, (size_t)n, 0, (struct sockaddr*)&from, fromLen);
  }
}
