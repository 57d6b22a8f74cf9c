// The requests the policy load tools send: Postfix's attributes at RCPT, and the sender domains and
// client addresses of a stream in which every request is new.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvo::bench {

// A dotted IPv4 text.
inline std::string ipText(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

// "c<seed>-<n>.cold.example": a sender domain no earlier run has used.
inline std::string coldDomain(uint64_t seed, uint64_t n) {
  std::string d;
  d.reserve(48);
  d += 'c';
  d += std::to_string(seed);
  d += '-';
  d += std::to_string(n);
  d += ".cold.example";
  return d;
}

// The attributes smtpd sends at RCPT TO, ending with the empty line.
inline std::string postfixRequest(std::string_view senderDomain, std::string_view client, uint64_t n) {
  std::string r;
  r.reserve(900);
  r += "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\nclient_address=";
  r += client;
  r += "\nclient_name=mail.";
  r += senderDomain;
  r += "\nclient_port=54321\nreverse_client_name=mail.";
  r += senderDomain;
  r += "\nserver_address=198.51.100.25\nserver_port=25\nhelo_name=mail.";
  r += senderDomain;
  r += "\nsender=orders@";
  r += senderDomain;
  r += "\nrecipient=alice@mx.example.org\nrecipient_count=0\nqueue_id=\ninstance=";
  r += std::to_string(n);
  r += ".65f0c1d2.3e4f5.0\nsize=0\netrn_domain=\nstress=\nsasl_method=\nsasl_username=\nsasl_sender=\nccert_subject=\n"
       "ccert_issuer=\nccert_fingerprint=\nccert_pubkey_fingerprint=\nencryption_protocol=TLSv1.3\n"
       "encryption_cipher=TLS_AES_256_GCM_SHA384\nencryption_keysize=256\npolicy_context=\n"
       "compatibility_level=3.6\nmail_version=3.7.10\n\n";
  return r;
}

}  // namespace korvo::bench
