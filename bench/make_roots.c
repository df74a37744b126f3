/* Decoy roots for the trust-folder benchmark: COUNT self-signed CA
 * certificates of distinct names ("decoy root 0001", ...) over one shared
 * RSA-2048 key, written as OUTDIR/decoy-NNNN.pem. One process makes them all
 * in a second or two, where an openssl command per certificate takes minutes
 * on a busy machine. A key per certificate would change nothing in what
 * loading them costs.
 *
 * Usage: make_roots COUNT OUTDIR
 * Built by bench/run with cc; it is not part of the product. */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>

enum { kKeyBits = 2048, kValidSeconds = 2 * 24 * 3600 };

static int AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, NULL, NULL, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(NULL, &ctx, nid, value);
  int ok = ext != NULL && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

static int WriteRoot(EVP_PKEY* key, int serial, const char* dir) {
  char name[64], path[4096];
  snprintf(name, sizeof name, "decoy root %04d", serial);
  snprintf(path, sizeof path, "%s/decoy-%04d.pem", dir, serial);
  X509* cert = X509_new();
  X509_NAME* subject = X509_get_subject_name(cert);
  int ok =
      X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, (const unsigned char*)"bench decoys", -1, -1,
                                 0) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, (const unsigned char*)name, -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert, subject) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), 0) != NULL &&
      X509_gmtime_adj(X509_getm_notAfter(cert), kValidSeconds) != NULL && X509_set_pubkey(cert, key) == 1 &&
      AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
      AddExtension(cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
      X509_sign(cert, key, EVP_sha256()) > 0;
  FILE* out = ok ? fopen(path, "w") : NULL;
  ok = out != NULL && PEM_write_X509(out, cert) == 1;
  if (out != NULL && fclose(out) != 0) ok = 0;
  X509_free(cert);
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 3 || atoi(argv[1]) < 0) {
    fprintf(stderr, "usage: make_roots COUNT OUTDIR\n");
    return 2;
  }
  int count = atoi(argv[1]);
  EVP_PKEY* key = EVP_RSA_gen(kKeyBits);
  if (key == NULL) return 1;
  for (int serial = 1; serial <= count; ++serial) {
    if (!WriteRoot(key, serial, argv[2])) {
      fprintf(stderr, "make_roots: cannot write root %d to %s\n", serial, argv[2]);
      return 1;
    }
  }
  EVP_PKEY_free(key);
  return 0;
}
