// The entry of the moq_readers tool as a program of its own (the end-to-end
// tools' program runs it as "e2e_tools moq_readers").
namespace e2e_tools::moq_readers {
int Main(int argc, char** argv);
}  // namespace e2e_tools::moq_readers

int main(int argc, char** argv) { return e2e_tools::moq_readers::Main(argc, argv); }
