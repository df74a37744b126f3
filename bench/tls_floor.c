/* The least an OpenSSL 3 client process can do before its first LDAP byte:
 * start, load libssl and libcrypto, make a context that trusts one CA file,
 * connect over TCP and finish a verified TLS handshake with an expected host
 * name; then exit. The benchmark runs it beside our program and the OpenLDAP
 * tools to show which part of their cost no OpenSSL-based client avoids.
 *
 * Usage: tls_floor HOST PORT CA_FILE EXPECTED_NAME   (exit 0: handshake verified)
 * Built by bench/run with cc; it is not part of the product. */
#include <netdb.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

static int Connect(const char* host, const char* port) {
  struct addrinfo hints = {0}, *found = NULL;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: tls_floor HOST PORT CA_FILE EXPECTED_NAME\n");
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL || SSL_CTX_load_verify_locations(ctx, argv[3], NULL) != 1) return 1;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  int fd = Connect(argv[1], argv[2]);
  if (fd < 0) return 1;
  SSL* ssl = SSL_new(ctx);
  if (ssl == NULL || SSL_set1_host(ssl, argv[4]) != 1 || SSL_set_tlsext_host_name(ssl, argv[4]) != 1 ||
      SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1)
    return 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return 0;
}
