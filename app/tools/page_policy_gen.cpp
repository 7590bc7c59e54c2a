// Build step: writes the page's content-security policy, with the SHA-256 hash source of each
// of the page's scripts, as a C++ source.
//
//   page_policy_gen OUT.cpp country-codes.js api.js app.js
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The policy as the application context writes it; the script hashes are added after it.
constexpr const char* base_policy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'";

bool hash_source(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return false;
    std::vector<unsigned char> b64(4 * ((size + 2) / 3) + 1);
    int n = EVP_EncodeBlock(b64.data(), digest, static_cast<int>(size));
    out = "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: page_policy_gen OUT.cpp country-codes.js api.js app.js\n");
        return 2;
    }
    std::string policy = std::string(base_policy) + "; script-src 'self'";
    for (int i = 2; i < argc; ++i) {
        std::string source;
        if (!hash_source(argv[i], source)) {
            std::fprintf(stderr, "page_policy_gen: cannot read %s\n", argv[i]);
            return 1;
        }
        policy += " " + source;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "// Generated when the program is built, from the page's three scripts.\n"
        << "#include \"page_policy.hpp\"\n\n"
        << "namespace threadkeep {\n\n"
        << "std::string_view page_policy() {\n"
        << "    return \"" << policy << "\";\n"
        << "}\n\n"
        << "}  // namespace threadkeep\n";
    return out ? 0 : 1;
}
