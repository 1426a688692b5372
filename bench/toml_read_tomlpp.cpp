// The same read with toml++, for comparison only (bench/toml builds it when the header is there).
#include <cstdio>
#include <toml++/toml.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto result = toml::parse_file(argv[1]);
    if (!result) return 1;
    std::printf("%zu\n", result.table().size());
    return 0;
}
