import QtQuick
import tw

// Relay servers, multipath and the PC's network adapters.
PageBase {
    id: page
    objectName: "networkPage"
    readonly property var servers: backend?.servers ?? []
    readonly property var adapters: backend?.netInterfaces ?? []

    PageHeader {
        kicker: "07 · SERVIDORES"
        title: "Rede"
        subtitle: "Servidores, multipath, limites de banda e suas conexões."
    }

    Card {
        width: page.contentW
        height: serverCol.implicitHeight + 40
        Column {
            id: serverCol
            width: parent.width
            spacing: 6
            Text {
                text: "Servidores"
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                text: "Escolha automática pela menor latência e menor perda"
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 12
            }
            Item { width: 1; height: 6 }
            Text {
                objectName: "noServers"
                visible: (backend?.serverCount ?? 0) === 0
                text: "Nenhum servidor — faça login para baixar a lista."
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 13
            }
            Repeater {
                model: page.servers
                delegate: Rectangle {
                    required property var modelData
                    objectName: "server_" + (modelData.address ?? "")
                    width: serverCol.width
                    height: 46
                    radius: Theme.rSm
                    color: modelData.best ? Theme.accentBg : "transparent"
                    border.width: modelData.best ? 1 : 0
                    border.color: Theme.accentA(0.5)
                    Row {
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Text {
                            text: modelData.name || modelData.address
                            color: Theme.text
                            font.family: Theme.font
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Text {
                            text: modelData.address ?? ""
                            color: Theme.faint
                            font.family: Theme.font
                            font.pixelSize: 12
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Badge {
                            visible: modelData.best === true
                            text: "ROTA"
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 16
                        Sparkline {
                            width: 120
                            height: 24
                            values: modelData.history ?? []
                            color: modelData.best ? Theme.accent : Theme.accent3
                        }
                        Text {
                            width: 60
                            horizontalAlignment: Text.AlignRight
                            text: (modelData.ping ?? -1) < 0 ? "—" : Math.round(modelData.ping) + "ms"
                            color: (modelData.ping ?? -1) < 0 ? Theme.muted : Theme.pingColor(modelData.ping)
                            font.family: Theme.font
                            font.pixelSize: 14
                            font.bold: true
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
        }
    }

    Card {
        visible: backend?.multipath !== undefined && typeof backend?.setMultipath === "function"
        width: page.contentW
        height: 84
        TweakRow {
            objectName: "multipathRow"
            width: parent.width
            title: "Multipath"
            description: "Manda cada pacote por dois caminhos; vale o que chegar primeiro."
            checked: backend?.multipath ?? false
            onToggled: on => backend.setMultipath(on)
        }
    }

    Card {
        visible: backend?.lossProtection !== undefined && typeof backend?.setLossProtection === "function"
        width: page.contentW
        height: Math.max(84, lossRow.implicitHeight + 36)
        TweakRow {
            id: lossRow
            objectName: "lossProtectionRow"
            width: parent.width
            title: "Proteção contra perda"
            description: "Para conexões instáveis (Wi-Fi, 4G): junto com os pacotes vão dados de correção que recuperam os perdidos na hora, sem esperar reenvio. Usa até o dobro do tráfego."
            checked: backend?.lossProtection ?? false
            onToggled: on => backend.setLossProtection(on)
        }
    }

    Card {
        objectName: "adaptersCard"
        visible: backend?.netInterfaces !== undefined
        width: page.contentW
        height: adapterCol.implicitHeight + 40
        Column {
            id: adapterCol
            width: parent.width
            spacing: 6
            Text {
                text: "Adaptadores de rede"
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                visible: page.adapters.length === 0
                text: "Nenhum adaptador ativo encontrado."
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 13
            }
            Repeater {
                model: page.adapters
                delegate: Item {
                    required property var modelData
                    width: adapterCol.width
                    height: 40
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Badge {
                            text: modelData.wifi ? "Wi-Fi" : "Cabo"
                            tint: modelData.wifi ? Theme.warn : Theme.good
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            text: modelData.name ?? ""
                            color: Theme.text
                            font.family: Theme.font
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Text {
                            text: (modelData.ip ?? "") + ((modelData.speed ?? 0) > 0 ? " · " + modelData.speed + " Mbit/s" : "")
                            color: Theme.muted
                            font.family: Theme.font
                            font.pixelSize: 12
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.edge }
                }
            }
        }
    }
}
