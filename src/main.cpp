#include <QApplication>

// Skeleton: the shell's owner fills in the start-up sequence.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return 0;
}
