pragma ComponentBehavior: Bound
import QtQuick
import tw

// Relay servers, multipath and the PC's network adapters.
PageBase {
    id: page
    objectName: "networkPage"
    readonly property var adapters: Backend.netInterfaces
    readonly property var tweakState: Backend.tweakState
    readonly property var failedTweaks: Backend.failedTweaks
    readonly property var unavailableTweaks: Backend.unavailableTweaks
    readonly property var exempt: Backend.shaperExempt
    // The open programs' names, each once, to pick one for a limit.
    property var openApps: []

    Connections {
        target: Backend
        function onRunningAppsChanged() {
            const seen = {}
            const names = []
            const apps = Backend.runningApps
            for (let i = 0; i < apps.length; ++i) {
                const exe = apps[i].exe
                if (!seen[exe.toLowerCase()]) {
                    seen[exe.toLowerCase()] = true
                    names.push(exe)
                }
            }
            names.sort((a, b) => a.toLowerCase().localeCompare(b.toLowerCase()))
            page.openApps = names
        }
    }
    readonly property bool ipv4Available: {
        const rows = Backend.tweakRows
        for (let i = 0; i < rows.length; ++i)
            if (rows[i].id === "ipv4pref")
                return rows[i].available
        return false
    }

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
                visible: Backend.serverCount === 0
                text: "Nenhum servidor — adicione os relays e a chave em Conta › Avançado."
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 13
            }
            Repeater {
                model: Backend.serverModel
                delegate: Rectangle {
                    id: serverRow
                    required property var entry
                    objectName: "server_" + (serverRow.entry.address ?? "")
                    width: serverCol.width
                    height: 46
                    radius: Theme.rSm
                    color: serverRow.entry.best ? Theme.accentBg : "transparent"
                    border.width: serverRow.entry.best ? 1 : 0
                    border.color: Theme.accentA(0.5)
                    Row {
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Text {
                            text: serverRow.entry.name || serverRow.entry.address
                            color: Theme.text
                            font.family: Theme.font
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Text {
                            text: serverRow.entry.address ?? ""
                            color: Theme.faint
                            font.family: Theme.font
                            font.pixelSize: 12
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Badge {
                            visible: serverRow.entry.best === true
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
                            values: serverRow.entry.history ?? []
                            color: serverRow.entry.best ? Theme.accent : Theme.accent3
                        }
                        Text {
                            width: 60
                            horizontalAlignment: Text.AlignRight
                            text: (serverRow.entry.ping ?? -1) < 0 ? "—" : Math.round(serverRow.entry.ping) + "ms"
                            color: (serverRow.entry.ping ?? -1) < 0 ? Theme.muted : Theme.pingColor(serverRow.entry.ping)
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
        width: page.contentW
        height: 84
        TweakRow {
            objectName: "multipathRow"
            width: parent.width
            title: "Multipath"
            description: "Manda cada pacote por dois caminhos; vale o que chegar primeiro."
            checked: Backend.multipath
            onToggled: on => Backend.setMultipath(on)
        }
    }

    Card {
        width: page.contentW
        height: Math.max(84, lossRow.implicitHeight + 36)
        TweakRow {
            id: lossRow
            objectName: "lossProtectionRow"
            width: parent.width
            title: "Proteção contra perda"
            description: "Para conexões instáveis (Wi-Fi, 4G): junto com os pacotes vão dados de correção que recuperam os perdidos na hora, sem esperar reenvio. Usa até o dobro do tráfego."
            checked: Backend.lossProtection
            onToggled: on => Backend.setLossProtection(on)
        }
    }

    SectionTitle { text: "Traffic Shaper" }
    Card {
        objectName: "shaperCard"
        width: page.contentW
        height: shaperCol.implicitHeight + 40
        Column {
            id: shaperCol
            width: parent.width
            spacing: 10
            TweakRow {
                objectName: "smartShaperRow"
                width: shaperCol.width
                title: "Modo inteligente"
                description: "Limita apps de fundo a 2 Mbps enquanto o boost está ligado"
                checked: Backend.smartShaper
                onToggled: on => Backend.setSmartShaper(on)
            }
            Text {
                text: "Limite por programa"
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 14
                font.bold: true
            }
            Row {
                spacing: 8
                Field {
                    id: shapeExe
                    objectName: "shapeExeField"
                    width: 220
                    placeholderText: Qt.platform.os === "windows" ? "programa.exe" : "programa"
                }
                Field {
                    id: shapeMbps
                    objectName: "shapeMbpsField"
                    width: 90
                    placeholderText: "Mbps"
                    text: "5"
                    validator: DoubleValidator { bottom: 0.1; top: 10000; decimals: 2; notation: DoubleValidator.StandardNotation }
                }
                Text {
                    // The unit stays in sight once the box has a number.
                    objectName: "shapeMbpsUnit"
                    anchors.verticalCenter: shapeMbps.verticalCenter
                    text: "Mbps"
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 13
                }
                GhostButton {
                    objectName: "shapeButton"
                    text: "Limitar"
                    enabled: !Backend.busy && shapeExe.text.trim() !== ""
                    onClicked: Backend.setShape(shapeExe.text.trim(), Number(shapeMbps.text.replace(",", ".")))
                }
                GhostButton {
                    objectName: "openAppsButton"
                    text: "Programas abertos"
                    onClicked: Backend.refreshRunningApps()
                }
            }
            Flow {
                objectName: "openApps"
                width: shaperCol.width
                spacing: 6
                visible: page.openApps.length > 0
                Repeater {
                    model: page.openApps
                    delegate: MiniButton {
                        required property string modelData
                        text: modelData
                        onClicked: shapeExe.text = modelData
                    }
                }
            }
            Repeater {
                model: Backend.shaped
                delegate: Item {
                    id: shapedRow
                    required property var modelData
                    width: shaperCol.width
                    height: 34
                    Text {
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        text: shapedRow.modelData.exe + " · " + shapedRow.modelData.mbps + " Mbps"
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 13
                    }
                    MiniButton {
                        objectName: "unshape_" + shapedRow.modelData.exe
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: "remover"
                        enabled: !Backend.busy
                        onClicked: Backend.removeShape(shapedRow.modelData.exe)
                    }
                }
            }
            Text {
                text: "Nunca limitar"
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 14
                font.bold: true
            }
            Row {
                spacing: 8
                Field {
                    id: exemptField
                    objectName: "exemptField"
                    width: 220
                    placeholderText: Qt.platform.os === "windows" ? "discord.exe" : "discord"
                }
                GhostButton {
                    objectName: "exemptButton"
                    text: "Isentar"
                    enabled: exemptField.text.trim() !== ""
                    onClicked: {
                        const list = page.exempt.slice()
                        const name = exemptField.text.trim().toLowerCase()
                        if (list.indexOf(name) < 0)
                            list.push(name)
                        Backend.setShaperExempt(list)
                        exemptField.text = ""
                    }
                }
            }
            Flow {
                width: shaperCol.width
                spacing: 6
                Repeater {
                    model: page.exempt
                    delegate: MiniButton {
                        id: exemptChip
                        required property string modelData
                        text: exemptChip.modelData + "  ✕"
                        onClicked: Backend.setShaperExempt(page.exempt.filter(e => e !== exemptChip.modelData))
                    }
                }
            }
        }
    }

    Card {
        objectName: "adaptersCard"
        visible: Backend.netInterfaces !== undefined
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
                    id: adapterRow
                    required property var modelData
                    width: adapterCol.width
                    height: 40
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Badge {
                            text: adapterRow.modelData.wifi ? "Wi-Fi" : "Cabo"
                            tint: adapterRow.modelData.wifi ? Theme.warn : Theme.good
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            text: adapterRow.modelData.name ?? ""
                            color: Theme.text
                            font.family: Theme.font
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Text {
                            text: (adapterRow.modelData.ip ?? "") + ((adapterRow.modelData.speed ?? 0) > 0 ? " · " + adapterRow.modelData.speed + " Mbit/s" : "")
                            color: Theme.muted
                            font.family: Theme.font
                            font.pixelSize: 12
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Row {
                        visible: Backend.interfacePriorityAvailable
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        Field {
                            id: metricField
                            objectName: "metricField"
                            width: 90
                            implicitHeight: 32
                            placeholderText: "Métrica"
                            validator: IntValidator { bottom: 1; top: 9999 }
                        }
                        MiniButton {
                            objectName: "prioritiseAdapter"
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Priorizar"
                            enabled: !Backend.busy
                            onClicked: Backend.setInterfacePriority(adapterRow.modelData.name ?? "", metricField.text === "" ? 0 : parseInt(metricField.text))
                        }
                    }
                    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.edge }
                }
            }
        }
    }

    SectionTitle { text: "Avançado" }
    Card {
        objectName: "networkAdvanced"
        width: page.contentW
        height: advCol.implicitHeight + 40
        Column {
            id: advCol
            width: parent.width
            TweakRow {
                objectName: "tweak_ipv4pref"
                width: advCol.width
                readonly property bool available: page.ipv4Available
                                                  && page.unavailableTweaks.indexOf("ipv4pref") < 0
                title: "Priorizar IPv4"
                description: "Conexões preferem IPv4 quando o servidor tem os dois."
                checked: page.tweakState.indexOf("ipver") >= 0
                failed: page.failedTweaks.indexOf("ipv4pref") >= 0
                enabled: available && !Backend.busy
                state_: !available ? "não disponível neste PC" : failed ? "falhou" : checked ? "ativo" : ""
                stateColor: available ? Theme.good : Theme.muted
                onToggled: on => Backend.setExtraTweak("ipv4pref", on)
            }
            Item {
                width: advCol.width
                height: 56
                Column {
                    anchors.left: parent.left
                    anchors.right: resetButton.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    Row {
                        spacing: 8
                        Text {
                            text: Backend.netResetAvailable ? "Restaurar rede (winsock/IP/DNS)" : "Restaurar rede"
                            color: Theme.text
                            font.family: Theme.font
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Badge {
                            visible: !Backend.netResetAvailable
                            text: "não disponível neste PC"
                            tint: Theme.muted
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Text {
                        width: parent.width
                        text: "Volta a pilha de rede ao padrão quando a internet some ou fica instável."
                        color: Theme.muted
                        wrapMode: Text.WordWrap
                        font.family: Theme.font
                        font.pixelSize: 12
                    }
                }
                GhostButton {
                    id: resetButton
                    objectName: "netReset"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Restaurar"
                    enabled: Backend.netResetAvailable && !Backend.busy
                    onClicked: resetConfirm.open()
                }
            }
        }
    }

    ConfirmSheet {
        id: resetConfirm
        objectName: "netResetConfirm"
        parent: page.Window.contentItem
        question: "Restaurar a rede?"
        detail: "A conexão cai agora e só volta por completo depois de reiniciar o PC."
        confirmText: "Restaurar"
        onAccepted: Backend.netReset()
    }
}
