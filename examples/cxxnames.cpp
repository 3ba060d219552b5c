// cxxnames: C++ functions as -f names them and the trace shows them: a
// namespace, a class with an overloaded method, a function template
// instantiated twice, and a plain C function and a file-local one beside
// them. main adds 1, then 2 + 3, with the class's two add overloads, and
// doubles the total with twice<int> and twice<unsigned long>; it returns
// 12, printing nothing.
namespace shop {

class Till {
  public:
    int add(int a) { return total_ += a; }
    int add(int a, int b) { return total_ += a + b; }
    int total() const { return total_; }

  private:
    int total_ = 0;
};

template <typename T> T twice(T v) { return v + v; }

} // namespace shop

// File-local: named (anonymous namespace)::hidden.
namespace {
int hidden(int v) { return v; }
} // namespace

extern "C" int plain(int v) { return hidden(v); }

int main() {
    shop::Till till;
    till.add(1);
    till.add(2, 3);
    int t = shop::twice<int>(till.total());
    unsigned long l = shop::twice<unsigned long>(static_cast<unsigned long>(plain(t)) / 2);
    if (till.total() != 6)
        return 1;
    return static_cast<int>(l);
}
