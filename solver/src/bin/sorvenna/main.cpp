#include <cstdio>

int main(int argc, char** argv) {
    std::puts("{\"status\":\"error\",\"error\":\"--index is required\"}");
    return 3;
}
