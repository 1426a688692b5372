// Test and benchmark tool, not shipped: packs DIR and writes the layer to OUT, then one line
// "DIGEST SIZE FILES TOTAL_BYTES" on stdout; on failure the message on stderr and exit 1.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "oci/pack.hpp"
#include "util/file.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)quarn::write_all(2, "usage: pack_layer DIR OUT\n");
        return 2;
    }
    const auto layer = quarn::oci::pack_dir(argv[1]);
    if (!layer) {
        (void)quarn::write_all(2, layer.error() + "\n");
        return 1;
    }
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || quarn::write_all(fd, layer->bytes) != 0 || ::close(fd) != 0) {
        (void)quarn::write_all(2, std::string("cannot write ") + argv[2] + "\n");
        return 1;
    }
    const std::string line = layer->digest + " " + std::to_string(layer->size) + " " + std::to_string(layer->files) +
                             " " + std::to_string(layer->total_bytes) + "\n";
    return quarn::write_all(1, line) == 0 ? 0 : 1;
}
