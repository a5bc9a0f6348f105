import QtQuick
import tw

PageBase {
    objectName: "diagnosticsPage"
    PageHeader {
        kicker: "05 · RAIO-X DA REDE"
        title: "Diagnóstico"
        subtitle: "Análise completa da sua conexão."
    }
}
