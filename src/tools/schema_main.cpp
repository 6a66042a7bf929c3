// quelt_schema: prints the schema of the graph JSON (schema.hpp).
//
//   quelt_schema               writes the schema to standard output
//   quelt_schema --check FILE  exits 1 unless FILE holds exactly that text
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/schema.hpp"

int main(int argc, char** argv) {
    const std::string schema = quelt::schema::schema_json();
    if (argc == 1) {
        std::cout << schema;
        return std::cout.flush() ? 0 : 1;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--check") {
        std::ifstream file(argv[2], std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        if (file && text.str() == schema) return 0;
        std::cerr << argv[2] << " differs from the schema of the graph JSON that this build describes: "
                  << "run scripts/schema to regenerate it\n";
        return 1;
    }
    std::cerr << "usage: quelt_schema [--check FILE]\n";
    return 2;
}
